#include "batch/batch_run.h"
#include "batch/clock_text.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "files/durable_append.h"

namespace tarvik {
namespace batch {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Progress {
 public:
  Progress(std::FILE* out, bool quiet, int64_t total, int interval_seconds)
      : out_(out), quiet_(quiet), terminal_(isatty(fileno(out)) == 1), total_(total),
        interval_(interval_seconds), start_(Clock::now()), last_(start_) {}

  void show(int64_t done, double audio_seconds, bool final_update) {
    if (quiet_) return;
    const double elapsed = seconds_since(start_);
    // A terminal's bar is drawn five times a second, a plain line every
    // interval.
    const double every = terminal_ ? 0.2 : interval_;
    if (!terminal_ && final_update) return;
    if (!final_update && seconds_since(last_) < every) return;
    last_ = Clock::now();
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0;
    char figures[160];
    std::snprintf(figures, sizeof figures, "%.2f h of audio, %.1f pairs/s, %s left",
                  audio_seconds / 3600.0, rate, clock_text(left).c_str());
    if (terminal_) {
      constexpr int kWidth = 30;
      const int filled = total_ > 0 ? static_cast<int>(done * kWidth / total_) : kWidth;
      const std::string bar = std::string(static_cast<size_t>(filled), '#') +
                              std::string(static_cast<size_t>(kWidth - filled), '.');
      char line[256];
      std::snprintf(line, sizeof line, "%lld/%lld pairs [%s] %s ", static_cast<long long>(done),
                    static_cast<long long>(total_), bar.c_str(), figures);
      // A line as wide as the terminal would wrap, and each redraw would
      // then start a new row: cut it to one column less than the width.
      std::string shown = line;
      struct winsize size;
      if (ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
          shown.size() >= size.ws_col) {
        shown.resize(static_cast<size_t>(size.ws_col - 1));
      }
      std::fprintf(out_, "\r%s\033[K", shown.c_str());
      if (final_update) std::fputc('\n', out_);
    } else {
      std::fprintf(out_, "tarvik-batch: %lld of %lld pairs, %s\n", static_cast<long long>(done),
                   static_cast<long long>(total_), figures);
    }
    std::fflush(out_);
  }

  // A whole line for standard error, on a row of its own: a terminal's bar
  // is cleared first and drawn again at its next update.
  void line(const std::string& text) {
    if (terminal_ && !quiet_) {
      std::fprintf(out_, "\r\033[K");
      last_ = start_;
    }
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  bool quiet_;
  bool terminal_;
  int64_t total_;
  int interval_;
  Clock::time_point start_;
  Clock::time_point last_;
};

// Ends the process by `signal_number` as its default action does.
[[noreturn]] void die_by(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

}  // namespace

sigset_t batch_signals() {
  sigset_t set = ending_signals();
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE, SIGXFSZ}) {
    sigdelset(&set, s);
  }
  return set;
}

BatchSummary run_batch(const std::vector<Pair>& pairs, const BatchContext& context,
                       AppendTarget& records, AppendTarget* results,
                       const BatchRunSettings& settings, std::FILE* progress_out) {
  const Clock::time_point start = Clock::now();
  RecordWriter writer(records, results, settings.sync_records, settings.sync_milliseconds,
                      settings.progress_log);
  Progress progress(progress_out, settings.quiet, static_cast<int64_t>(pairs.size()),
                    settings.progress_seconds);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};

  const int jobs = settings.jobs < 1 ? 1
                   : static_cast<size_t>(settings.jobs) > pairs.size()
                       ? static_cast<int>(pairs.size() > 0 ? pairs.size() : 1)
                       : settings.jobs;
  std::vector<std::thread> workers;
  running = jobs;
  for (int j = 0; j < jobs; ++j) {
    workers.emplace_back([&] {
      // The estimate's buffers, made by the first pair and kept for the
      // rest, so that no pair allocates them anew.
      DelayWorkspace workspace;
      while (!stop.load()) {
        const size_t i = next.fetch_add(1);
        if (i >= pairs.size()) break;
        if (!run_pair_job(pairs[i], context, writer, workspace)) stop = true;
      }
      running.fetch_sub(1);
    });
  }

  const sigset_t wanted = batch_signals();
  bool interrupted = false;
  while (running.load() > 0) {
    // Short waits: the end of the last pair is seen within 20 ms.
    timespec wait = {0, 20 * 1000 * 1000};
    const int got = sigtimedwait(&wanted, nullptr, &wait);
    if (got <= 0) {
      // No signal within the wait.
    } else if (got == SIGINT && !interrupted) {
      interrupted = true;
      stop = true;
      if (!settings.quiet) std::fputc('\n', progress_out);
      std::fprintf(progress_out,
                   "tarvik-batch: interrupted: the pairs in flight finish, no further pair is "
                   "run (interrupt again to stop at once)\n");
    } else {
      // Not in the middle of a record: the writer is held for good first.
      writer.hold();
      die_by(got);
    }
    for (const std::string& line : writer.take_notices()) progress.line(line);
    int64_t measured = 0, failed = 0;
    double audio = 0;
    writer.counts(measured, failed, audio);
    progress.show(measured + failed, audio, false);
  }
  for (std::thread& worker : workers) worker.join();
  for (const std::string& line : writer.take_notices()) progress.line(line);

  BatchSummary summary;
  const bool synced = writer.finish();
  // A signal that came after the last pair's wait ends the batch as it
  // would have a moment earlier, now that every record is whole.
  const timespec now = {0, 0};
  const int late = sigtimedwait(&wanted, nullptr, &now);
  if (late > 0 && late != SIGINT) die_by(late);
  writer.counts(summary.measured, summary.failed, summary.audio_seconds);
  summary.interrupted = interrupted;
  summary.output_failed = !synced;
  summary.not_run =
      static_cast<int64_t>(pairs.size()) - summary.measured - summary.failed;
  summary.wall_seconds = seconds_since(start);
  if (!interrupted && !summary.output_failed) {
    progress.show(summary.measured + summary.failed, summary.audio_seconds, true);
  }
  if (summary.output_failed) std::fprintf(progress_out, "tarvik-batch: %s\n", writer.error().c_str());
  return summary;
}

}  // namespace batch
}  // namespace tarvik
