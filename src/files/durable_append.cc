#include "files/durable_append.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

namespace tarvik {

namespace {

// The signals whose default action ends the process (SIGKILL and SIGSTOP
// cannot be held; the job-control and child signals do not end it).
sigset_t ending_signals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN,
                SIGTTOU}) {
    sigdelset(&set, s);
  }
  return set;
}

// Holds off the ending signals for the life of the object; the first that
// arrived meanwhile is taken out of the pending set when it goes.
class SignalHold {
 public:
  SignalHold() : set_(ending_signals()) {
    held_ = pthread_sigmask(SIG_BLOCK, &set_, &before_) == 0;
  }
  ~SignalHold() { release(); }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

  // Takes the signals that arrived out of the pending set (those the
  // caller held before stay), restores the mask and returns the first.
  int release() {
    if (!held_) return 0;
    held_ = false;
    int first = 0;
    sigset_t take = set_;
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&before_, s) == 1) sigdelset(&take, s);
    }
    const timespec now = {0, 0};
    for (;;) {
      const int s = sigtimedwait(&take, nullptr, &now);
      if (s <= 0) break;
      if (first == 0) first = s;
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    return first;
  }

 private:
  sigset_t set_;
  sigset_t before_;
  bool held_ = false;
};

// Takes the lock; while another process holds it, tries again every few
// milliseconds, gives `on_wait` its turn once the wait has lasted
// kLockWaitNoticeSeconds, and from then on waits in the kernel's queue. A
// file system without flock (some network mounts) counts as locked: only
// the queueing is lost there.
bool lock_exclusive(int fd, const std::function<void()>& on_wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point notice_at =
      Clock::now() + std::chrono::seconds(kLockWaitNoticeSeconds);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return true;
    if (errno != EWOULDBLOCK) return false;
    if (Clock::now() >= notice_at) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  if (on_wait) on_wait();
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

void truncate_to(int fd, off_t size) {
  while (ftruncate(fd, size) != 0 && errno == EINTR) {
  }
}

std::string directory_of(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

bool sync_directory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = sync_file(fd);
  close(fd);
  return synced;
}

// One regular file's state during the append.
struct Entry {
  size_t target = 0;
  bool regular = false;
  struct stat before {};
  bool journal = false;  // its journal is written
};

// The journal of one append: every regular file's identity and size
// before it, then "end" (a journal without it was cut short while it was
// written, before anything was appended).
std::string journal_text(const std::vector<Entry>& entries) {
  std::string text = "tarvik journal 1\n";
  for (const Entry& e : entries) {
    if (!e.regular) continue;
    char line[96];
    std::snprintf(line, sizeof line, "%" PRIuMAX " %" PRIuMAX " %" PRIdMAX "\n",
                  static_cast<uintmax_t>(e.before.st_dev), static_cast<uintmax_t>(e.before.st_ino),
                  static_cast<intmax_t>(e.before.st_size));
    text += line;
  }
  return text + "end\n";
}

// The size that a journal notes for the file `now`; -1 when it notes none
// (an empty journal is one whose append was committed).
intmax_t noted_size(const std::string& text, const struct stat& now) {
  if (text.size() < 4 || text.compare(text.size() - 4, 4, "end\n") != 0) return -1;
  size_t at = text.find('\n');
  while (at != std::string::npos && at + 1 < text.size()) {
    uintmax_t device = 0;
    uintmax_t inode = 0;
    intmax_t size = -1;
    if (std::sscanf(text.c_str() + at + 1, "%" SCNuMAX " %" SCNuMAX " %" SCNdMAX, &device,
                    &inode, &size) == 3 &&
        device == static_cast<uintmax_t>(now.st_dev) &&
        inode == static_cast<uintmax_t>(now.st_ino)) {
      return size;
    }
    at = text.find('\n', at + 1);
  }
  return -1;
}

// A journal left by a writer that did not finish: the file goes back to
// the size noted for it. Only this file's name of the journal is removed;
// the other files it notes are put back by their own next writers.
void recover(const AppendPart& target, const struct stat& now,
             const std::function<void(const std::string&)>& notice) {
  const std::string path = journal_path(target.name);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  const intmax_t size = noted_size(text, now);
  if (size >= 0 && size < static_cast<intmax_t>(now.st_size)) {
    truncate_to(target.fd, static_cast<off_t>(size));
    char line[512];
    std::snprintf(line, sizeof line,
                  "tarvik: %s %s: removed the last %" PRIdMAX " bytes, left by a run that "
                  "ended while appending to it (the file is back at %" PRIdMAX " bytes)\n",
                  target.what.c_str(), target.name.c_str(),
                  static_cast<intmax_t>(now.st_size) - size, size);
    notice(line);
  }
  unlink(path.c_str());
}

// The journals of one append. The first file's journal is created; every
// other file's is a hard link to it where the file system allows, so that
// one truncation of that one inode commits the append for all the files at
// once. A file whose journal cannot be linked gets a copy of its own.
class Journals {
 public:
  explicit Journals(AppendSync sync) : sync_(sync) {}
  ~Journals() {
    for (const Inode& i : inodes_) close(i.fd);
  }
  Journals(const Journals&) = delete;
  Journals& operator=(const Journals&) = delete;

  // Writes the journal of `target` (text as given); false with errno set
  // when it cannot be written.
  bool add(const std::string& name, const std::string& text) {
    const std::string path = journal_path(name);
    for (const Inode& i : inodes_) {
      if (link(i.path.c_str(), path.c_str()) == 0) {
        names_.push_back(path);
        dirs_.insert(directory_of(path));
        return true;
      }
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (!write_all(fd, text.data(), text.size()) ||
        (sync_ == AppendSync::kDurable && !sync_file(fd))) {
      const int error = errno;
      close(fd);
      unlink(path.c_str());
      errno = error;
      return false;
    }
    inodes_.push_back({fd, path});
    names_.push_back(path);
    dirs_.insert(directory_of(path));
    return true;
  }

  // Before the first byte is appended: the names are on disk too.
  void make_durable() {
    if (sync_ != AppendSync::kDurable) return;
    for (const std::string& dir : dirs_) sync_directory(dir);
  }

  // The append is whole: every journal inode is emptied (one inode in the
  // usual case, one system call), and a journal found empty is a committed
  // one. The names are removed afterwards; one left behind is harmless.
  void commit() {
    for (const Inode& i : inodes_) {
      truncate_to(i.fd, 0);
      if (sync_ == AppendSync::kDurable) sync_file(i.fd);
    }
    remove();
  }

  // The files are back as they were: the journals go.
  void remove() {
    for (const std::string& name : names_) unlink(name.c_str());
    names_.clear();
  }

 private:
  struct Inode {
    int fd;
    std::string path;
  };
  AppendSync sync_;
  std::vector<Inode> inodes_;
  std::vector<std::string> names_;
  std::set<std::string> dirs_;
};

}  // namespace

std::string journal_path(const std::string& name) { return name + "-journal"; }

FileLock::FileLock(int fd, const std::function<void()>& on_wait)
    : fd_(fd), held_(lock_exclusive(fd, on_wait)) {}

FileLock::~FileLock() {
  if (held_) flock(fd_, LOCK_UN);
}

bool sync_file(int fd) {
  if (fsync(fd) == 0) return true;
  return errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

bool sync_directory_of(const std::string& name) { return sync_directory(directory_of(name)); }

AppendOutcome append_together(const std::vector<AppendPart>& targets, AppendSync sync,
                              const std::function<void(const std::string&)>& given_notice) {
  const std::function<void(const std::string&)> notice =
      given_notice ? given_notice : [](const std::string&) {};
  AppendOutcome outcome;
  // Locks in the order of the files' identities, so that two runs naming
  // the same two files in either role cannot wait for each other.
  std::vector<Entry> entries(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    entries[i].target = i;
    if (fstat(targets[i].fd, &entries[i].before) != 0) {
      outcome.failed = i;
      outcome.error = errno;
      return outcome;
    }
    entries[i].regular = S_ISREG(entries[i].before.st_mode);
  }
  std::vector<Entry*> order;
  for (Entry& e : entries) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    if (a->before.st_dev != b->before.st_dev) return a->before.st_dev < b->before.st_dev;
    return a->before.st_ino < b->before.st_ino;
  });
  for (Entry* e : order) {
    const AppendPart& t = targets[e->target];
    const bool locked = lock_exclusive(t.fd, [&] {
      notice("tarvik: waiting for the lock on the " + t.what + " " + t.name +
             ": another process holds it (another run appending to the file?)\n");
    });
    if (!locked) {
      outcome.failed = e->target;
      outcome.error = errno;
      return outcome;  // the locks go with the descriptors
    }
  }

  SignalHold hold;
  auto unlock_all = [&] {
    for (const AppendPart& t : targets) flock(t.fd, LOCK_UN);
    outcome.held_signal = hold.release();
  };
  auto fail = [&](size_t target, int error) {
    outcome.failed = target;
    outcome.error = error;
    unlock_all();
    return outcome;
  };

  // A dead writer's fragments go first, with the sizes as they are under
  // the lock (a writer that held it may have grown the file since the
  // identities were taken); then each file's size is noted.
  for (Entry& e : entries) {
    if (!e.regular) continue;
    const AppendPart& t = targets[e.target];
    if (fstat(t.fd, &e.before) != 0) return fail(e.target, errno);
    recover(t, e.before, notice);
    if (fstat(t.fd, &e.before) != 0) return fail(e.target, errno);
  }
  Journals journals(sync);
  const std::string text = journal_text(entries);
  for (Entry& e : entries) {
    if (!e.regular) continue;
    const AppendPart& t = targets[e.target];
    e.journal = journals.add(t.name, text);
    if (!e.journal) {
      notice("tarvik: " + t.what + " " + t.name + ": cannot write its journal " +
             journal_path(t.name) + " (" + std::strerror(errno) +
             "): a run killed while appending would leave a partial record in it\n");
    }
  }
  journals.make_durable();

  auto roll_back = [&](size_t failed, int error) {
    for (const Entry& e : entries) {
      if (e.regular) truncate_to(targets[e.target].fd, e.before.st_size);
    }
    journals.remove();
    return fail(failed, error);
  };

  for (const Entry& e : entries) {
    const AppendPart& t = targets[e.target];
    if (!write_all(t.fd, t.text.data(), t.text.size())) return roll_back(e.target, errno);
  }
  if (sync == AppendSync::kDurable) {
    std::set<std::string> created_dirs;
    for (const Entry& e : entries) {
      const AppendPart& t = targets[e.target];
      if (e.regular && !sync_file(t.fd)) return roll_back(e.target, errno);
      if (t.created) created_dirs.insert(directory_of(t.name));
    }
    for (const std::string& dir : created_dirs) {
      if (!sync_directory(dir)) return roll_back(0, errno);
    }
  }
  journals.commit();
  outcome.appended = true;
  unlock_all();
  return outcome;
}

}  // namespace tarvik
