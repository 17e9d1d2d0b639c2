#include "run/results_append.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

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

// Takes the lock; while another process holds it, tries again every few
// milliseconds, writes the wait note once the wait has lasted
// kLockWaitNoteSeconds, and from then on waits in the kernel's queue.
bool lock_exclusive(int fd, const std::string& wait_note, std::FILE* warnings) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point note_at = Clock::now() + std::chrono::seconds(kLockWaitNoteSeconds);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (Clock::now() >= note_at) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  if (warnings != nullptr && !wait_note.empty()) {
    std::fputs(wait_note.c_str(), warnings);
    std::fflush(warnings);
  }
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

bool append_whole(int fd, const std::string& text, const std::string& wait_note,
                  std::FILE* warnings) {
  // A file system without flock (some network mounts) still gets the
  // record, as one write; only the queueing is lost there.
  if (!lock_exclusive(fd, wait_note, warnings) && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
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

void append_whole(NamedFile& target, const std::string& what, const std::string& text,
                  std::FILE* warnings) {
  std::FILE* file = target.file.release();
  if (file == nullptr) throw RunFailure("Error writing " + what + ": " + target.name + " !!\n");
  // Nothing was written through the stream, so its buffer is empty and the
  // descriptor is the file's whole state.
  const bool appended =
      append_whole(fileno(file), text, lock_wait_note(what, target.name), warnings);
  const bool closed = std::fclose(file) == 0;
  if (!appended || !closed) {
    throw RunFailure("Error writing " + what + ": " + target.name + " !!\n");
  }
}

std::string lock_wait_note(const std::string& what, const std::string& name) {
  return "tarvik: waiting for the lock on the " + what + " " + name +
         ": another process holds it (another run appending to the file?)\n";
}

int open_for_append(const char* name) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(kFifoReaderSeconds);
  for (;;) {
    const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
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

}  // namespace tarvik
