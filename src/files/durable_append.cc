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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "files/run_failure.h"

namespace tarvik {

namespace {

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

bool pwrite_all(int fd, const std::string& text, off_t at) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = pwrite(fd, text.data() + done, text.size() - done,
                             at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool truncate_to(int fd, off_t size) {
  for (;;) {
    if (ftruncate(fd, size) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Reads `size` bytes at `at`; fewer where the file ends.
std::string read_at(int fd, off_t at, size_t size) {
  std::string bytes(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, &bytes[got], size - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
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

// 64-bit FNV-1a: the checksum of a journal's header and of its body.
uint64_t checksum(const char* data, size_t size) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 1099511628211ull;
  }
  return h;
}

std::string sum_line(const char* word, const std::string& before) {
  char line[48];
  std::snprintf(line, sizeof line, "%s %016" PRIx64 "\n", word,
                checksum(before.data(), before.size()));
  return line;
}

const char kMagic[] = "tarvik journal 2\n";

// The journal's header: the format, then the device and inode of every
// regular file of the append, then the checksum of those lines.
std::string header_text(const std::vector<struct stat>& files) {
  std::string text = kMagic;
  for (const struct stat& f : files) {
    char line[80];
    std::snprintf(line, sizeof line, "file %" PRIuMAX " %" PRIuMAX "\n",
                  static_cast<uintmax_t>(f.st_dev), static_cast<uintmax_t>(f.st_ino));
    text += line;
  }
  return text + sum_line("head", text);
}

// The body of one append: per file of the header, in its order, the size
// before the append and the size the append leaves; the texts appended;
// the checksum of all of it.
std::string body_text(const std::vector<off_t>& before, const std::vector<const std::string*>& texts) {
  std::string text;
  for (size_t i = 0; i < before.size(); ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "size %" PRIdMAX " %" PRIdMAX "\n",
                  static_cast<intmax_t>(before[i]),
                  static_cast<intmax_t>(before[i] + static_cast<off_t>(texts[i]->size())));
    text += line;
  }
  for (const std::string* t : texts) text += *t;
  return text + sum_line("sum", text);
}

// What is found at a file's journal path.
struct Found {
  enum Kind {
    kNone,       // no file there
    kForeign,    // a file that is not a journal of this file
    kCommitted,  // this file's journal, its header only
    kCutShort,   // this file's journal, its body cut short while written
    kPending,    // this file's journal, with the body of an append
  };
  Kind kind = kNone;
  intmax_t before = 0;  // kPending: the size to go back to
  intmax_t after = 0;   //   the size the append leaves
  std::string text;     //   the text it appended to this file
};

// Reads the header lines "file DEV INO" up to "head SUM"; the offset of
// the body, or npos when the header is not one of this format.
size_t parse_header(const std::string& bytes, std::vector<std::pair<uintmax_t, uintmax_t>>& files) {
  if (bytes.compare(0, sizeof kMagic - 1, kMagic) != 0) return std::string::npos;
  size_t at = sizeof kMagic - 1;
  for (;;) {
    const size_t end = bytes.find('\n', at);
    if (end == std::string::npos) return std::string::npos;
    const std::string line = bytes.substr(at, end - at);
    uintmax_t device = 0;
    uintmax_t inode = 0;
    char rest = 0;
    if (std::sscanf(line.c_str(), "file %" SCNuMAX " %" SCNuMAX "%c", &device, &inode, &rest) ==
        2) {
      files.emplace_back(device, inode);
      at = end + 1;
      continue;
    }
    if (sum_line("head", bytes.substr(0, at)) != bytes.substr(at, end + 1 - at)) {
      return std::string::npos;
    }
    return end + 1;
  }
}

Found look_at_journal(const std::string& path, const struct stat& file) {
  Found found;
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    found.kind = errno == ENOENT ? Found::kNone : Found::kForeign;
    return found;
  }
  found.kind = Found::kForeign;
  if (!S_ISREG(info.st_mode)) return found;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return found;
  const std::string bytes = read_at(fd, 0, static_cast<size_t>(info.st_size));
  close(fd);
  std::vector<std::pair<uintmax_t, uintmax_t>> files;
  const size_t body = parse_header(bytes, files);
  if (body == std::string::npos) return found;
  size_t index = files.size();
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].first == static_cast<uintmax_t>(file.st_dev) &&
        files[i].second == static_cast<uintmax_t>(file.st_ino)) {
      index = i;
    }
  }
  if (index == files.size()) return found;
  if (body == bytes.size()) {
    found.kind = Found::kCommitted;
    return found;
  }
  // The body: its sizes, its texts, its checksum last.
  found.kind = Found::kCutShort;
  std::vector<std::pair<intmax_t, intmax_t>> sizes;
  size_t at = body;
  for (size_t i = 0; i < files.size(); ++i) {
    const size_t end = bytes.find('\n', at);
    if (end == std::string::npos) return found;
    intmax_t before = -1;
    intmax_t after = -1;
    if (std::sscanf(bytes.c_str() + at, "size %" SCNdMAX " %" SCNdMAX, &before, &after) != 2 ||
        before < 0 || after < before) {
      return found;
    }
    sizes.emplace_back(before, after);
    at = end + 1;
  }
  size_t texts = 0;
  for (const auto& s : sizes) texts += static_cast<size_t>(s.second - s.first);
  const size_t sum_at = at + texts;
  if (sum_at > bytes.size() ||
      bytes.compare(sum_at, std::string::npos, sum_line("sum", bytes.substr(body, sum_at - body))) !=
          0) {
    return found;
  }
  size_t offset = at;
  for (size_t i = 0; i < index; ++i) offset += static_cast<size_t>(sizes[i].second - sizes[i].first);
  found.kind = Found::kPending;
  found.before = sizes[index].first;
  found.after = sizes[index].second;
  found.text = bytes.substr(offset, static_cast<size_t>(found.after - found.before));
  return found;
}

std::string foreign_reason(const AppendPart& target, const std::string& path) {
  return "tarvik: " + target.what + " " + target.name + ": " + path +
         ", where its journal goes, is not a journal of this file; it is left as it is: rename "
         "it, or name another file\n";
}

// Puts back the file `target` after a writer that did not finish, as its
// journal says (invariants 2 to 5). `now` is the file's state under the
// lock. Returns the reason when the journal stops the append; an empty
// string when the journal's name is free for the next append.
std::string recover(const AppendPart& target, const struct stat& now,
                    const std::function<void(const std::string&)>& notice) {
  const std::string path = journal_path(target.name);
  const Found found = look_at_journal(path, now);
  switch (found.kind) {
    case Found::kNone:
      return "";
    case Found::kForeign:
      return foreign_reason(target, path);
    case Found::kCommitted:
    case Found::kCutShort:
      // Nothing of the append is in the file (a body is durable before the
      // first byte is appended).
      unlink(path.c_str());
      return "";
    case Found::kPending:
      break;
  }
  const intmax_t size = static_cast<intmax_t>(now.st_size);
  bool own_bytes = false;
  if (size >= found.before && size <= found.after) {
    // The descriptor is open for appending only: the bytes are read through
    // a descriptor of their own, of the same file.
    const int fd = open(target.name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd >= 0 && fstat(fd, &info) == 0 && info.st_dev == now.st_dev &&
        info.st_ino == now.st_ino) {
      const size_t count = static_cast<size_t>(size - found.before);
      own_bytes = read_at(fd, static_cast<off_t>(found.before), count) ==
                  found.text.substr(0, count);
    }
    if (fd >= 0) close(fd);
  }
  if (!own_bytes) {
    char line[1024];
    std::snprintf(line, sizeof line,
                  "tarvik: %s %s: its journal %s is stale (it notes an append from byte %" PRIdMAX
                  " to %" PRIdMAX ", but the file's %" PRIdMAX " bytes end otherwise: it was "
                  "written through another name since); nothing is truncated and the journal "
                  "is left: check the file, then remove the journal\n",
                  target.what.c_str(), target.name.c_str(), path.c_str(), found.before,
                  found.after, size);
    return line;
  }
  if (size > found.before) {
    if (!truncate_to(target.fd, static_cast<off_t>(found.before)) || !sync_file(target.fd)) {
      return "tarvik: " + target.what + " " + target.name +
             ": cannot remove the fragment of a run that ended while appending to it (" +
             std::strerror(errno) + ")\n";
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "tarvik: %s %s: removed the last %" PRIdMAX " bytes, left by a run that "
                  "ended while appending to it (the file is back at %" PRIdMAX " bytes)\n",
                  target.what.c_str(), target.name.c_str(), size - found.before, found.before);
    notice(line);
  }
  // The roll-back is synced before the journal goes (invariant 5). Only
  // this file's name of the journal goes: the other files it notes are put
  // back by their own next writers.
  unlink(path.c_str());
  return "";
}

struct Entry {
  size_t target = 0;
  bool regular = false;
  struct stat before {};
};

// Locks every target in the order of its identity (invariant 1).
bool lock_in_order(const std::vector<AppendPart>& targets, std::vector<Entry>& entries,
                   const std::function<void(const std::string&)>& notice,
                   AppendOutcome& outcome) {
  entries.assign(targets.size(), Entry{});
  for (size_t i = 0; i < targets.size(); ++i) {
    entries[i].target = i;
    if (fstat(targets[i].fd, &entries[i].before) != 0) {
      outcome.failed = i;
      outcome.error = errno;
      return false;
    }
    entries[i].regular = S_ISREG(entries[i].before.st_mode);
  }
  std::vector<const Entry*> order;
  for (const Entry& e : entries) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    if (a->before.st_dev != b->before.st_dev) return a->before.st_dev < b->before.st_dev;
    return a->before.st_ino < b->before.st_ino;
  });
  for (const Entry* e : order) {
    const AppendPart& t = targets[e->target];
    const bool locked = lock_exclusive(t.fd, [&] {
      notice("tarvik: waiting for the lock on the " + t.what + " " + t.name +
             ": another process holds it (another run appending to the file?)\n");
    });
    if (!locked) {
      outcome.failed = e->target;
      outcome.error = errno;
      return false;  // the locks go with the descriptors
    }
  }
  return true;
}

}  // namespace

// The journal inodes of an append: the first file's journal is created;
// every other file's is a hard link to it where the file system allows, so
// that one truncation of that one inode commits the append for all the
// files at once. A file whose journal cannot be linked gets an inode of its
// own.
struct AppendSession::Journals {
  struct Inode {
    int fd;
    std::string path;
  };
  std::vector<std::pair<dev_t, ino_t>> files;  // the files they were made for
  std::string header;
  std::vector<Inode> inodes;
  std::vector<std::pair<std::string, size_t>> names;  // every name, with its inode
  std::set<std::string> new_dirs;  // directories of names made and not yet synced

  ~Journals() {
    for (const Inode& i : inodes) close(i.fd);
  }

  // Whether these journals serve `files` as they stand: made for them, and
  // every name still the journal inode's (another writer, finding a
  // committed journal, may have removed it).
  bool serve(const std::vector<std::pair<dev_t, ino_t>>& wanted) const {
    if (wanted != files || names.empty()) return false;
    for (const auto& n : names) {
      struct stat at_name;
      struct stat inode;
      if (lstat(n.first.c_str(), &at_name) != 0 || fstat(inodes[n.second].fd, &inode) != 0 ||
          at_name.st_dev != inode.st_dev || at_name.st_ino != inode.st_ino) {
        return false;
      }
    }
    return true;
  }

  // Makes the journal at `path`; false with errno set when it cannot.
  bool add(const std::string& path) {
    for (size_t i = 0; i < inodes.size(); ++i) {
      if (link(inodes[i].path.c_str(), path.c_str()) == 0) {
        names.emplace_back(path, i);
        new_dirs.insert(directory_of(path));
        return true;
      }
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (!write_all(fd, header.data(), header.size())) {
      const int error = errno;
      close(fd);
      unlink(path.c_str());
      errno = error;
      return false;
    }
    inodes.push_back({fd, path});
    names.emplace_back(path, inodes.size() - 1);
    new_dirs.insert(directory_of(path));
    return true;
  }

  // The body of an append behind every inode's header, durable when asked
  // (invariant 6). False with errno set when it cannot be written.
  bool write_body(const std::string& body, AppendSync sync) {
    for (const Inode& i : inodes) {
      if (!pwrite_all(i.fd, body, static_cast<off_t>(header.size()))) return false;
      if (sync == AppendSync::kDurable && !sync_file(i.fd)) return false;
    }
    if (sync == AppendSync::kDurable) {
      for (const std::string& dir : new_dirs) sync_directory(dir);
      new_dirs.clear();
    }
    return true;
  }

  // Every inode back to its header: the commit (invariant 8), or the end of
  // a roll-back.
  void clear_bodies(AppendSync sync) {
    for (const Inode& i : inodes) {
      truncate_to(i.fd, static_cast<off_t>(header.size()));
      if (sync == AppendSync::kDurable) sync_file(i.fd);
    }
  }

  // Removes the names that are still this journal's (another writer may
  // have put a journal of its own at a name since).
  void remove() {
    for (const auto& n : names) {
      struct stat at_name;
      struct stat inode;
      if (lstat(n.first.c_str(), &at_name) == 0 && fstat(inodes[n.second].fd, &inode) == 0 &&
          at_name.st_dev == inode.st_dev && at_name.st_ino == inode.st_ino) {
        unlink(n.first.c_str());
      }
    }
    names.clear();
    for (const Inode& i : inodes) close(i.fd);
    inodes.clear();
  }
};

AppendSession::AppendSession() = default;

AppendSession::~AppendSession() {
  if (journals_) journals_->remove();
}

sigset_t ending_signals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN,
                SIGTTOU}) {
    sigdelset(&set, s);
  }
  return set;
}

std::string journal_path(const std::string& name) {
  struct stat info;
  if (lstat(name.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    char* real = realpath(name.c_str(), nullptr);
    if (real != nullptr) {
      const std::string resolved = real;
      std::free(real);
      return resolved + "-journal";
    }
  }
  return name + "-journal";
}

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

AppendOutcome recover_together(const std::vector<AppendPart>& targets,
                               const std::function<void(const std::string&)>& given_notice) {
  const std::function<void(const std::string&)> notice =
      given_notice ? given_notice : [](const std::string&) {};
  AppendOutcome outcome;
  std::vector<Entry> entries;
  if (!lock_in_order(targets, entries, notice, outcome)) return outcome;
  SignalHold hold;
  outcome.appended = true;
  for (Entry& e : entries) {
    if (!e.regular) continue;
    const AppendPart& t = targets[e.target];
    if (fstat(t.fd, &e.before) != 0) {
      outcome = AppendOutcome{};
      outcome.failed = e.target;
      outcome.error = errno;
      break;
    }
    const std::string reason = recover(t, e.before, notice);
    if (!reason.empty()) {
      outcome = AppendOutcome{};
      outcome.failed = e.target;
      outcome.reason = reason;
      break;
    }
  }
  for (const AppendPart& t : targets) flock(t.fd, LOCK_UN);
  outcome.held_signal = hold.release();
  return outcome;
}

AppendOutcome append_together(const std::vector<AppendPart>& targets, AppendSync sync,
                              const std::function<void(const std::string&)>& given_notice,
                              AppendSession* session) {
  const std::function<void(const std::string&)> notice =
      given_notice ? given_notice : [](const std::string&) {};
  AppendOutcome outcome;
  std::vector<Entry> entries;
  if (!lock_in_order(targets, entries, notice, outcome)) return outcome;

  SignalHold hold;
  auto unlock_all = [&] {
    for (const AppendPart& t : targets) flock(t.fd, LOCK_UN);
    outcome.held_signal = hold.release();
  };
  auto fail = [&](size_t target, int error, const std::string& reason = "") {
    outcome.failed = target;
    outcome.error = error;
    outcome.reason = reason;
    unlock_all();
    return outcome;
  };

  std::vector<std::pair<dev_t, ino_t>> ids;
  std::vector<struct stat> regular;
  for (const Entry& e : entries) {
    if (!e.regular) continue;
    ids.emplace_back(e.before.st_dev, e.before.st_ino);
    regular.push_back(e.before);
  }
  AppendSession::Journals local;
  AppendSession::Journals* journals = &local;
  bool reuse = false;
  if (session != nullptr) {
    if (!session->journals_) session->journals_.reset(new AppendSession::Journals);
    journals = session->journals_.get();
    reuse = journals->serve(ids);
    if (!reuse) journals->remove();
  }

  // A dead writer's fragments go first, with the sizes as they are under
  // the lock (a writer that held it may have grown the file since the
  // identities were taken); then each file's size is noted. Journals this
  // session made and committed are its own and are kept.
  for (Entry& e : entries) {
    if (!e.regular) continue;
    const AppendPart& t = targets[e.target];
    if (fstat(t.fd, &e.before) != 0) return fail(e.target, errno);
    if (reuse) continue;
    const std::string reason = recover(t, e.before, notice);
    if (!reason.empty()) return fail(e.target, 0, reason);
    if (fstat(t.fd, &e.before) != 0) return fail(e.target, errno);
  }
  if (!reuse) {
    journals->files = ids;
    journals->header = header_text(regular);
    for (const Entry& e : entries) {
      if (!e.regular) continue;
      const AppendPart& t = targets[e.target];
      const std::string path = journal_path(t.name);
      if (!journals->add(path)) {
        if (errno == EEXIST) return fail(e.target, 0, foreign_reason(t, path));
        notice("tarvik: " + t.what + " " + t.name + ": cannot write its journal " + path + " (" +
               std::strerror(errno) +
               "): a run killed while appending would leave a partial record in it\n");
      }
    }
  }
  std::vector<off_t> sizes;
  std::vector<const std::string*> texts;
  for (const Entry& e : entries) {
    if (!e.regular) continue;
    sizes.push_back(e.before.st_size);
    texts.push_back(&targets[e.target].text);
  }
  if (!journals->write_body(body_text(sizes, texts), sync)) {
    const int error = errno;
    journals->clear_bodies(sync);
    journals->remove();
    // The first regular file made the first journal inode.
    size_t first = 0;
    while (first < entries.size() && !entries[first].regular) ++first;
    const AppendPart& t = targets[first < entries.size() ? first : 0];
    return fail(first < entries.size() ? first : 0, error,
                "tarvik: " + t.what + " " + t.name + ": cannot write its journal " +
                    journal_path(t.name) + " (" + std::strerror(error) + ")\n");
  }

  auto roll_back = [&](size_t failed, int error) {
    for (const Entry& e : entries) {
      if (!e.regular) continue;
      truncate_to(targets[e.target].fd, e.before.st_size);
      if (sync == AppendSync::kDurable) sync_file(targets[e.target].fd);
    }
    journals->clear_bodies(sync);
    if (session == nullptr) journals->remove();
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
  journals->clear_bodies(sync);
  if (session == nullptr) journals->remove();
  outcome.appended = true;
  unlock_all();
  return outcome;
}

// ---------------------------------------------------------------------------
// The run's report and record

namespace {

[[noreturn]] void write_failure(FileRole role, const std::string& name,
                                const AppendOutcome& outcome = {}) {
  RunFailure failure(std::string("Error writing ") + role_text(role) + " file: " + name + " !!\n");
  if (!outcome.reason.empty()) {
    failure.with_note(outcome.reason);
  } else if (outcome.error != 0) {
    failure.with_note(std::string("tarvik: cannot append to the ") + role_text(role) + " file " +
                      name + ": " + std::strerror(outcome.error) + "\n");
  }
  throw failure;
}

bool close_file(AppendFile& file) {
  const int fd = file.fd;
  file.fd = -1;
  return ::close(fd) == 0;
}

}  // namespace

void append_jointly(AppendFile& results, const std::string& report, AppendFile& record_file,
                    const std::string& record,
                    const std::function<void(const std::string&)>& notice, AppendSync sync,
                    AppendSession* session) {
  if (!results) write_failure(FileRole::kResults, results.name);
  std::vector<AppendPart> targets(1);
  std::vector<FileRole> roles = {FileRole::kResults};
  targets[0] = {results.fd, results.name, "results text file", report, results.created};
  if (record_file) {
    targets.push_back(
        {record_file.fd, record_file.name, "JSON record file", record, record_file.created});
    roles.push_back(FileRole::kJson);
  }
  const AppendOutcome outcome = append_together(targets, sync, notice, session);
  if (!outcome.appended) {
    write_failure(roles[outcome.failed], targets[outcome.failed].name, outcome);
  }
  if (!close_file(results)) write_failure(FileRole::kResults, results.name);
  if (record_file && !close_file(record_file)) write_failure(FileRole::kJson, record_file.name);
}

void append_whole(AppendFile& target, FileRole role, const std::string& text,
                  const std::function<void(const std::string&)>& notice, AppendSync sync,
                  AppendSession* session) {
  if (!target) write_failure(role, target.name);
  const std::vector<AppendPart> targets = {
      {target.fd, target.name, std::string(role_text(role)) + " file", text, target.created}};
  const AppendOutcome outcome = append_together(targets, sync, notice, session);
  if (!outcome.appended) write_failure(role, target.name, outcome);
  if (!close_file(target)) write_failure(role, target.name);
}

}  // namespace tarvik
