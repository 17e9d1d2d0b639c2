// Entry point: runs the tool and turns a failure into its console output
// and exit status.
#include <cstdio>

#include "run/run_failure.h"
#include "run/run_settings.h"
#include "run/tarvik_run.h"

int main(int argc, char** argv) {
  try {
    tarvik::run_tarvik(argc, argv, stdout);
  } catch (const tarvik::RunFailure& failure) {
    std::fputs(failure.console_text().c_str(), stdout);
    if (failure.show_usage()) tarvik::print_usage(stdout);
    return tarvik::ExitFailure;
  }
  return tarvik::ExitSuccess;
}
