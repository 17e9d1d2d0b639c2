#include "run/results_append.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "run/run_failure.h"

namespace tarvik {

namespace {

// Holds off the signals that would end the process between the first and
// the last byte of a record, for the life of the object.
class TerminationHold {
 public:
  TerminationHold() {
    sigset_t hold;
    sigemptyset(&hold);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&hold, s);
    held_ = pthread_sigmask(SIG_BLOCK, &hold, &before_) == 0;
  }
  ~TerminationHold() {
    if (held_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

 private:
  sigset_t before_;
  bool held_ = false;
};

bool lock_exclusive(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t done = write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) {
      errno = EIO;
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace

bool append_whole(int fd, const std::string& text) {
  // A file system without flock (some network mounts) still gets the
  // record, as one write; only the queueing is lost there.
  if (!lock_exclusive(fd) && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
    return false;
  }
  const TerminationHold hold;
  struct stat before;
  if (fstat(fd, &before) != 0) return false;
  if (write_all(fd, text.data(), text.size())) return true;

  const int write_error = errno;
  if (S_ISREG(before.st_mode)) {
    while (ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
    }
  }
  errno = write_error;
  return false;
}

void append_whole(NamedFile& target, const std::string& what, const std::string& text) {
  std::FILE* file = target.file.release();
  if (file == nullptr) throw RunFailure("Error writing " + what + ": " + target.name + " !!\n");
  // Nothing was written through the stream, so its buffer is empty and the
  // descriptor is the file's whole state.
  const bool appended = append_whole(fileno(file), text);
  const bool closed = std::fclose(file) == 0;
  if (!appended || !closed) {
    throw RunFailure("Error writing " + what + ": " + target.name + " !!\n");
  }
}

}  // namespace tarvik
