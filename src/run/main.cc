// Entry point: runs the tool and turns a failure into its console output
// and exit status.
#include <cstdio>
#include <exception>
#include <new>

#include "run/run_failure.h"
#include "run/run_settings.h"
#include "run/tarvik_run.h"
#include "tarvik/tarvik.h"

int main(int argc, char** argv) {
  try {
    tarvik::run_tarvik(argc, argv, stdout);
  } catch (const tarvik::RunFailure& failure) {
    std::fputs(failure.console_text().c_str(), stdout);
    if (failure.show_usage()) tarvik::print_usage(stdout);
    return tarvik::ExitFailure;
  } catch (const tarvik::Error& error) {
    std::fprintf(stdout, "%s\n", error.what());
    return tarvik::ExitFailure;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("tarvik: out of memory\n", stderr);
    return tarvik::ExitFailure;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarvik: unexpected failure: %s\n", error.what());
    return tarvik::ExitFailure;
  }
  return tarvik::ExitSuccess;
}
