// Entry point: runs the tool and turns a failure into its console output
// and exit status.
//
// The console is not the product: a console that closes or fails during the
// run (a reader that went away, a full disk under a redirected standard
// output) costs its own output only. The run goes on, the results file is
// written, a one-line note goes to standard error and the exit status is
// that of the run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "files/run_failure.h"
#include "options/exit_status.h"
#include "run/run_settings.h"
#include "run/tarvik_run.h"
#include "tarvik/tarvik.h"

namespace {

// A closed standard descriptor would be handed to the next file opened, and
// the console output would then land in the results file: every one of them
// is kept open, on /dev/null if need be.
void keep_standard_descriptors_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

// Writes to a closed pipe fail with EPIPE instead of ending the process;
// appends beyond the file size limit fail with EFBIG, so that the partial
// report can be rolled back.
void ignore_output_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

// The first line of a console text, for the note on standard error.
std::string first_line(const std::string& text) {
  size_t start = text.find_first_not_of('\n');
  if (start == std::string::npos) return "";
  const size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// After the run: when standard output failed, says so on standard error.
// `earlier_error` is the errno of a flush that already failed (before a
// note on standard error), 0 for none.
void note_console_failure(bool run_failed, const std::string& failure_text,
                          int earlier_error = 0) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0 && earlier_error == 0;
  const int error = earlier_error != 0 ? earlier_error : errno;
  if (flushed && !std::ferror(stdout)) return;
  const std::string reason = !flushed && error != 0 ? std::strerror(error) : "write error";
  if (!run_failed) {
    std::fprintf(stderr, "tarvik: standard output failed (%s); the run completed and its "
                         "results were written\n", reason.c_str());
  } else {
    std::fprintf(stderr, "tarvik: standard output failed (%s); the run failed: %s\n",
                 reason.c_str(), failure_text.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_descriptors_open();
  ignore_output_signals();
  int status = tarvik::ExitSuccess;
  std::string failure_text;
  int console_error = 0;
  try {
    tarvik::run_tarvik(argc, argv, stdout);
  } catch (const tarvik::RunFailure& failure) {
    std::fputs(failure.console_text().c_str(), stdout);
    if (failure.show_usage()) tarvik::print_usage(stdout);
    if (!failure.note().empty()) {
      // The console's text first; the reason of a failed flush is kept for
      // the note about the console.
      errno = 0;
      if (std::fflush(stdout) != 0) console_error = errno != 0 ? errno : EIO;
      std::fputs(failure.note().c_str(), stderr);
    }
    failure_text = failure.show_usage() && first_line(failure.console_text()).empty()
                       ? "usage"
                       : first_line(failure.console_text());
    status = tarvik::ExitFailure;
  } catch (const tarvik::Error& error) {
    std::fprintf(stdout, "%s\n", error.what());
    failure_text = first_line(error.what());
    status = tarvik::ExitFailure;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("tarvik: out of memory\n", stderr);
    return tarvik::ExitFailure;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarvik: unexpected failure: %s\n", error.what());
    return tarvik::ExitFailure;
  }
  note_console_failure(status != tarvik::ExitSuccess, failure_text, console_error);
  return status;
}
