#include "files/joint_append.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/run_failure.h"

namespace tarvik {

namespace {

// Holds off the signals that would end the process between the first and
// the last byte of a run's texts, for the life of the object.
class TerminationHold {
 public:
  TerminationHold() {
    sigemptyset(&held_set_);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held_set_, s);
    held_ = pthread_sigmask(SIG_BLOCK, &held_set_, &before_) == 0;
  }
  ~TerminationHold() {
    if (held_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

  // Whether one of the held signals arrived (and waits to be delivered).
  bool arrived() const {
    sigset_t pending;
    if (!held_ || sigpending(&pending) != 0) return false;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      // One that was blocked already before is not ours to act on.
      if (sigismember(&pending, s) == 1 && sigismember(&before_, s) != 1) return true;
    }
    return false;
  }

 private:
  sigset_t held_set_;
  sigset_t before_;
  bool held_ = false;
};

bool lock_exclusive(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX) == 0) return true;
    if (errno != EINTR) break;
  }
  // A file system without flock (some network mounts) still gets the text,
  // as one write; only the queueing is lost there.
  return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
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

// One file of the append: its descriptor, its size before, its text.
struct Part {
  AppendFile* file;
  FileRole role;
  const std::string* text;
  struct stat before;
  bool written = false;
};

// Truncates a regular file back to the size it had before the append, so
// that no partial text stays behind for the next one to be glued onto.
void roll_back(const Part& part) {
  if (!S_ISREG(part.before.st_mode)) return;
  while (ftruncate(part.file->fd, part.before.st_size) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void write_failure(const Part& part) {
  throw RunFailure(std::string("Error writing ") + role_text(part.role) + " file: " +
                   part.file->name + " !!\n");
}

bool close_file(AppendFile& file) {
  const int fd = file.fd;
  file.fd = -1;
  return ::close(fd) == 0;
}

void append_parts(Part* parts, int count) {
  for (int i = 0; i < count; ++i) {
    if (!*parts[i].file || !lock_exclusive(parts[i].file->fd)) write_failure(parts[i]);
  }
  bool interrupted = false;
  {
    const TerminationHold hold;
    for (int i = 0; i < count; ++i) {
      if (fstat(parts[i].file->fd, &parts[i].before) != 0) write_failure(parts[i]);
    }
    int failed = -1;
    for (int i = 0; i < count && failed < 0; ++i) {
      parts[i].written = write_all(parts[i].file->fd, parts[i].text->data(), parts[i].text->size());
      if (!parts[i].written) failed = i;
    }
    interrupted = failed < 0 && hold.arrived();
    if (failed >= 0 || interrupted) {
      // What was written, and the write that failed part way; a file not
      // yet written to is left alone.
      const int last = failed >= 0 ? failed : count - 1;
      for (int i = 0; i <= last; ++i) roll_back(parts[i]);
      if (failed >= 0) write_failure(parts[failed]);
    }
  }
  // A held signal ends the process when the hold goes, with nothing
  // appended; a process that handles it sees a failed append.
  if (interrupted) write_failure(parts[0]);
  // The first file let go can still take the others back with it.
  if (!close_file(*parts[0].file)) {
    for (int i = 1; i < count; ++i) roll_back(parts[i]);
    write_failure(parts[0]);
  }
  for (int i = 1; i < count; ++i) {
    if (!close_file(*parts[i].file)) write_failure(parts[i]);
  }
}

}  // namespace

void append_jointly(AppendFile& results, const std::string& report, AppendFile& record_file,
                    const std::string& record) {
  Part parts[2] = {{&results, FileRole::kResults, &report, {}, false},
                   {&record_file, FileRole::kJson, &record, {}, false}};
  append_parts(parts, record_file ? 2 : 1);
}

void append_whole(AppendFile& target, FileRole role, const std::string& text) {
  Part part = {&target, role, &text, {}, false};
  append_parts(&part, 1);
}

}  // namespace tarvik
