#include "run/results_append.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "report/durable_append.h"
#include "run/run_failure.h"

namespace tarvik {

namespace {

// One open of an existing file, or the creation of a missing one.
int open_once(const char* name, bool& created) {
  for (;;) {
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(name, flags);
    if (fd >= 0 || errno != ENOENT) {
      created = false;
      return fd;
    }
    fd = ::open(name, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST) {
      created = fd >= 0;
      return fd;
    }
    // Created by another process in between: opened as it stands.
  }
}

}  // namespace

int open_for_append(const char* name, bool& created) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(kFifoReaderSeconds);
  for (;;) {
    const int fd = open_once(name, created);
    if (fd >= 0) {
      // Writes block as they always did; only the open must not.
      const int flags = fcntl(fd, F_GETFL);
      if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
      }
      return fd;
    }
    // ENXIO: a FIFO (or a device) with no reader at the other end.
    if (errno == EINTR) continue;
    if (errno != ENXIO || Clock::now() >= give_up) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string fifo_without_reader_note(const std::string& option, const std::string& name) {
  return "tarvik: " + option + " " + name + " is a FIFO that no process opened for reading "
         "within " + std::to_string(kFifoReaderSeconds) + " s; start its reader first\n";
}

void append_report_and_record(RunSettings& settings, const std::string& report,
                              const std::string& record, std::FILE* warnings) {
  FileHandle results = std::move(settings.results_file.file);
  if (!results) {
    throw RunFailure("Error writing results text file: " + settings.results_file.name + " !!\n");
  }
  std::vector<AppendTarget> targets;
  AppendTarget text;
  // Nothing was written through the stream, so its buffer is empty and the
  // descriptor is the file's whole state.
  text.fd = fileno(results.get());
  text.name = settings.results_file.name;
  text.what = "results text file";
  text.text = report;
  text.created = settings.results_file.created;
  targets.push_back(std::move(text));
  if (settings.json_file) {
    AppendTarget json;
    json.fd = settings.json_file.fd;
    json.name = settings.json_file.name;
    json.what = "JSON record file";
    json.text = record;
    json.created = settings.json_file.created;
    targets.push_back(std::move(json));
  }
  const AppendOutcome outcome =
      append_together(targets, AppendSync::kDurable, [warnings](const std::string& line) {
        std::fputs(line.c_str(), warnings);
        std::fflush(warnings);
      });
  // A signal that arrived during the append is answered by the exit
  // status: the files are consistent now, and the run reports what it did.
  if (!outcome.appended) {
    const AppendTarget& failed = targets[outcome.failed];
    throw RunFailure("Error writing " + failed.what + ": " + failed.name + " !!\n");
  }
  if (std::fclose(results.release()) != 0) {
    throw RunFailure("Error writing results text file: " + settings.results_file.name + " !!\n");
  }
}

}  // namespace tarvik
