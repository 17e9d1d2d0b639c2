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
#include <random>
#include <set>
#include <thread>

#include "files/file_texts.h"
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

// A path as hexadecimal digits (a name may hold any byte but NUL).
std::string hex_of(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string text_of_hex(const std::string& hex) {
  std::string text;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    text += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return text;
}

// A path that names the same file from any directory.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* here = getcwd(nullptr, 0);
  if (here == nullptr) return path;
  const std::string whole = std::string(here) + "/" + path;
  std::free(here);
  return whole;
}

// The journal's header: the format; the device and inode of every regular
// file of the append; where the append's files lie on two file systems or
// more, the other journal inodes' paths ("peer", in the deciding journal)
// or the deciding journal's path ("judge", in each other one); then the
// checksum of those lines.
std::string header_text(const std::vector<struct stat>& files, const std::vector<std::string>& peers,
                        const std::string& judge) {
  std::string text = kMagic;
  for (const struct stat& f : files) {
    char line[80];
    std::snprintf(line, sizeof line, "file %" PRIuMAX " %" PRIuMAX "\n",
                  static_cast<uintmax_t>(f.st_dev), static_cast<uintmax_t>(f.st_ino));
    text += line;
  }
  for (const std::string& peer : peers) text += "peer " + hex_of(peer) + "\n";
  if (!judge.empty()) text += "judge " + hex_of(judge) + "\n";
  return text + sum_line("head", text);
}

// The body of one append: its number; per file of the header, in its
// order, the size before the append and the size the append leaves; the
// texts appended; the checksum of all of it. The deciding journal of an
// append over several file systems records its commit after it.
std::string body_text(const std::string& id, const std::vector<off_t>& before,
                      const std::vector<const std::string*>& texts) {
  std::string text = "append " + id + "\n";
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

const char kCommitLine[] = "commit\n";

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
  std::vector<std::string> peers;  // the header's other journals (deciding journal)
  std::string judge;               // the header's deciding journal (other journals)
  std::string id;                  // kPending: the append's number
  bool commit = false;             //   its commit is recorded (deciding journal)
  intmax_t before = 0;             //   the size to go back to
  intmax_t after = 0;              //   the size the append leaves
  std::string text;                //   the text it appended to this file
};

// Reads the header up to "head SUM"; the offset of the body, or npos when
// the header is not one of this format.
size_t parse_header(const std::string& bytes, std::vector<std::pair<uintmax_t, uintmax_t>>& files,
                    Found& found) {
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
    } else if (line.compare(0, 5, "peer ") == 0) {
      found.peers.push_back(text_of_hex(line.substr(5)));
    } else if (line.compare(0, 6, "judge ") == 0) {
      found.judge = text_of_hex(line.substr(6));
    } else {
      if (sum_line("head", bytes.substr(0, at)) != bytes.substr(at, end + 1 - at)) {
        return std::string::npos;
      }
      return end + 1;
    }
    at = end + 1;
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
  const size_t body = parse_header(bytes, files, found);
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
  // The body: its number, its sizes, its texts, its checksum; then the
  // commit line, in a deciding journal whose append was committed.
  found.kind = Found::kCutShort;
  size_t at = bytes.find('\n', body);
  if (at == std::string::npos || bytes.compare(body, 7, "append ") != 0) return found;
  const std::string id = bytes.substr(body + 7, at - body - 7);
  ++at;
  std::vector<std::pair<intmax_t, intmax_t>> sizes;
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
  if (sum_at > bytes.size()) return found;
  const std::string sum = sum_line("sum", bytes.substr(body, sum_at - body));
  if (bytes.compare(sum_at, sum.size(), sum) != 0) return found;
  const std::string tail = bytes.substr(sum_at + sum.size());
  size_t offset = at;
  for (size_t i = 0; i < index; ++i) offset += static_cast<size_t>(sizes[i].second - sizes[i].first);
  found.kind = Found::kPending;
  found.id = id;
  // A commit line cut short is no commit: the other journals were not
  // touched before it was synced.
  found.commit = tail == kCommitLine;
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

// What recover() did.
struct Recovery {
  std::string reason;     // not empty: the journal stops the append
  bool deferred = false;  // the file is recovered, but its deciding journal must stay
                          // until the other journals of its append are recovered
};

// A file of the append held (locked) by this writer whose own journal name
// holds nothing: its directory took no journal (no write permission, a
// read-only file system under a file bound in from elsewhere), so only the
// journal of another file of the append notes what was appended to it.
struct Unjournalled {
  const AppendPart* target;
  struct stat now;
};

// Puts back `other`, a file without a journal of its own, as the pending
// journal at `path` (not committed, append `id`) notes it: only when the
// file is exactly as that writer left it (its size the one the append
// left, its last bytes the text noted), so that nothing a later writer
// appended is ever taken. True unless a truncation failed.
bool recover_unjournalled(const std::string& path, const std::string& id,
                          const Unjournalled& other,
                          const std::function<void(const std::string&)>& notice) {
  const Found noted = look_at_journal(path, other.now);
  const intmax_t size = static_cast<intmax_t>(other.now.st_size);
  if (noted.kind != Found::kPending || noted.id != id || size != noted.after ||
      noted.after == noted.before) {
    return true;
  }
  const int fd = open(other.target->name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat info;
  const bool same = fstat(fd, &info) == 0 && info.st_dev == other.now.st_dev &&
                    info.st_ino == other.now.st_ino &&
                    read_at(fd, static_cast<off_t>(noted.before),
                            static_cast<size_t>(noted.after - noted.before)) == noted.text;
  close(fd);
  if (!same) return true;
  if (!truncate_to(other.target->fd, static_cast<off_t>(noted.before)) ||
      !sync_file(other.target->fd)) {
    return false;
  }
  char line[512];
  std::snprintf(line, sizeof line,
                "tarvik: %s %s: removed the last %" PRIdMAX " bytes, left by a run that "
                "ended while appending to it (the file is back at %" PRIdMAX " bytes)\n",
                other.target->what.c_str(), other.target->name.c_str(), size - noted.before,
                noted.before);
  notice(line);
  return true;
}

// Puts back the file `target` after a writer that did not finish, as its
// journal says (invariants 2 to 5). `now` is the file's state under the
// lock. The files of `unjournalled` that the journal notes in an append it
// rolls back are put back with it. The name of the journal is free for
// the next append when neither a reason nor `deferred` is returned.
Recovery recover(const AppendPart& target, const struct stat& now,
                 const std::vector<Unjournalled>& unjournalled,
                 const std::function<void(const std::string&)>& notice) {
  Recovery outcome;
  const std::string path = journal_path(target.name);
  const Found found = look_at_journal(path, now);
  switch (found.kind) {
    case Found::kNone:
      return outcome;
    case Found::kForeign:
      outcome.reason = foreign_reason(target, path);
      return outcome;
    case Found::kCommitted:
    case Found::kCutShort:
      // Nothing of the append is in the file (a body is durable before the
      // first byte is appended).
      unlink(path.c_str());
      return outcome;
    case Found::kPending:
      break;
  }
  // Whether the append was committed: a journal of one inode is emptied by
  // the commit, so a body there is an append that was not. Over several
  // file systems the deciding journal records the commit before any other
  // journal is emptied, and is emptied last.
  // A committed deciding journal stays until no other journal of its
  // append holds a body; one that is not committed may go at once: a
  // journal whose deciding journal no longer holds its append was not
  // committed.
  bool committed = found.commit;
  if (!found.judge.empty()) {
    const Found judge = look_at_journal(found.judge, now);
    committed = judge.kind == Found::kPending && judge.id == found.id && judge.commit;
  }
  const intmax_t size = static_cast<intmax_t>(now.st_size);
  // A file no longer than the size noted holds nothing of the append (a
  // power failure may have taken more of it than the append): nothing to
  // undo.
  bool own_bytes = size <= found.before;
  if (size > found.before && size <= found.after) {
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
  if (committed) {
    // The append is whole in every file: this file is as it should be.
  } else if (!own_bytes) {
    char line[1024];
    std::snprintf(line, sizeof line,
                  "tarvik: %s %s: its journal %s is stale (it notes an append from byte %" PRIdMAX
                  " to %" PRIdMAX ", but the file's %" PRIdMAX " bytes end otherwise: it was "
                  "written through another name since); nothing is truncated and the journal "
                  "is left: check the file, then remove the journal\n",
                  target.what.c_str(), target.name.c_str(), path.c_str(), found.before,
                  found.after, size);
    outcome.reason = line;
    return outcome;
  } else if (size > found.before) {
    if (!truncate_to(target.fd, static_cast<off_t>(found.before)) || !sync_file(target.fd)) {
      outcome.reason = "tarvik: " + target.what + " " + target.name +
                       ": cannot remove the fragment of a run that ended while appending to "
                       "it (" + std::strerror(errno) + ")\n";
      return outcome;
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "tarvik: %s %s: removed the last %" PRIdMAX " bytes, left by a run that "
                  "ended while appending to it (the file is back at %" PRIdMAX " bytes)\n",
                  target.what.c_str(), target.name.c_str(), size - found.before, found.before);
    notice(line);
  }
  if (!committed) {
    for (const Unjournalled& other : unjournalled) {
      if (other.now.st_dev == now.st_dev && other.now.st_ino == now.st_ino) continue;
      if (!recover_unjournalled(path, found.id, other, notice)) {
        outcome.reason = "tarvik: " + other.target->what + " " + other.target->name +
                         ": cannot remove the fragment of a run that ended while appending "
                         "to it (" + std::strerror(errno) + ")\n";
        return outcome;
      }
    }
  }
  // A committed deciding journal stays while another journal of its append
  // holds a body: that file's next writer reads the decision there.
  for (const std::string& peer : committed ? found.peers : std::vector<std::string>()) {
    const Found other = look_at_journal(peer, now);
    if (other.kind == Found::kPending && other.id == found.id) {
      outcome.deferred = true;
      return outcome;
    }
  }
  // The roll-back is synced before the journal goes (invariant 5). Only
  // this file's name of the journal goes: the other files it notes are put
  // back by their own next writers.
  unlink(path.c_str());
  return outcome;
}

// Recovers every regular target; the files whose deciding journal had to
// wait for the others are tried again once the others are done. Returns
// the index of the target that stops the append and its reason, or
// npos.
size_t recover_all(const std::vector<AppendPart>& targets, const std::vector<struct stat>& now,
                   const std::vector<bool>& regular,
                   const std::function<void(const std::string&)>& notice, std::string& reason) {
  std::vector<Unjournalled> unjournalled;
  for (size_t i = 0; i < targets.size(); ++i) {
    struct stat info;
    if (regular[i] && lstat(journal_path(targets[i].name).c_str(), &info) != 0 &&
        errno == ENOENT) {
      unjournalled.push_back({&targets[i], now[i]});
    }
  }
  std::vector<size_t> again;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!regular[i]) continue;
    const Recovery r = recover(targets[i], now[i], unjournalled, notice);
    if (!r.reason.empty()) {
      reason = r.reason;
      return i;
    }
    if (r.deferred) again.push_back(i);
  }
  for (size_t i : again) {
    struct stat info;
    if (fstat(targets[i].fd, &info) != 0) info = now[i];
    const Recovery r = recover(targets[i], info, {}, notice);
    if (!r.reason.empty() || r.deferred) {
      reason = !r.reason.empty()
                   ? r.reason
                   : "tarvik: " + targets[i].what + " " + targets[i].name + ": its journal " +
                         journal_path(targets[i].name) +
                         " is kept until the other files of a run that ended while appending "
                         "(on another file system) are recovered: run once with all of them\n";
      return i;
    }
  }
  return std::string::npos;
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

namespace {

// Creates the file `path` holding `text`, so that no process ever sees it
// at that name without its text (a journal's name is never a file cut short
// before its header): written unnamed in its directory, then linked to the
// name; where the file system cannot make unnamed files, created at the
// name and written (a name that a power failure may leave holding less:
// such a journal is cut short, or not recognised). Synced when asked.
// Returns the descriptor (read and write), or -1 with
// errno set (EEXIST: a file is at the name).
int create_with(const std::string& path, const std::string& text, AppendSync sync) {
  int fd = open(directory_of(path).c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd >= 0) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // Synced before it has a name: a name that survives a power failure
    // names the whole text.
    if (write_all(fd, text.data(), text.size()) &&
        (sync == AppendSync::kDeferred || sync_file(fd)) &&
        linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return fd;
    }
    const int error = errno;
    close(fd);
    if (error != ENOENT && error != EPERM && error != EXDEV) {
      errno = error;
      return -1;
    }
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return -1;
  }
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (!write_all(fd, text.data(), text.size()) ||
      (sync == AppendSync::kDurable && !sync_file(fd))) {
    const int error = errno;
    close(fd);
    unlink(path.c_str());
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

// The journal inodes of an append: one per file system. The first file's
// journal is created; every other file's on the same file system is a hard
// link to it, so that one truncation of that one inode commits the append
// for those files at once. Over several file systems the first inode
// decides: the commit is recorded in it and synced before any other inode
// is emptied, and it is emptied last.
struct AppendSession::Journals {
  struct Inode {
    int fd;
    std::string path;
    std::string header;
  };
  std::vector<std::pair<dev_t, ino_t>> files;  // the files they were made for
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

  // Makes the journals at `paths` (one per regular file, `devices` the
  // files' file systems), each holding its header and `body`, durable when
  // asked; `errors` tells the paths that cannot be written (errno of the
  // failure, 0 where made).
  void make(const std::vector<std::string>& paths, const std::vector<dev_t>& devices,
            const std::vector<struct stat>& ids, const std::string& body, AppendSync sync,
            std::vector<int>& errors) {
    // The first path of each file system carries that system's inode.
    std::vector<size_t> first;
    for (size_t i = 0; i < paths.size(); ++i) {
      bool seen = false;
      for (size_t f : first) seen = seen || devices[f] == devices[i];
      if (!seen) first.push_back(i);
    }
    std::vector<std::string> others;
    for (size_t k = 1; k < first.size(); ++k) others.push_back(absolute(paths[first[k]]));
    const std::string judge = first.size() > 1 ? absolute(paths[first[0]]) : std::string();
    errors.assign(paths.size(), 0);
    for (size_t i = 0; i < paths.size(); ++i) {
      bool linked = false;
      for (size_t k = 0; k < inodes.size() && !linked; ++k) {
        if (link(inodes[k].path.c_str(), paths[i].c_str()) == 0) {
          names.emplace_back(paths[i], k);
          new_dirs.insert(directory_of(paths[i]));
          linked = true;
        }
      }
      if (linked) continue;
      const bool deciding = inodes.empty();
      const std::string header =
          header_text(ids, deciding ? others : std::vector<std::string>(),
                      deciding ? std::string() : judge);
      const int fd = create_with(paths[i], header + body, sync);
      if (fd < 0) {
        errors[i] = errno;
        continue;
      }
      inodes.push_back({fd, paths[i], header});
      names.emplace_back(paths[i], inodes.size() - 1);
      new_dirs.insert(directory_of(paths[i]));
    }
  }

  // The body of an append behind every inode's header, durable when asked
  // (invariant 6); `written` when make() wrote it with the header. False
  // with errno set when it cannot be written.
  bool write_body(const std::string& body, AppendSync sync, bool written) {
    for (const Inode& i : inodes) {
      if (written) break;
      if (!pwrite_all(i.fd, body, static_cast<off_t>(i.header.size()))) return false;
      if (sync == AppendSync::kDurable && !sync_file(i.fd)) return false;
    }
    if (sync == AppendSync::kDurable) {
      for (const std::string& dir : new_dirs) sync_directory(dir);
      new_dirs.clear();
    }
    return true;
  }

  // The commit (invariant 8): over several file systems, first recorded in
  // the deciding inode, synced; then every inode back to its header, the
  // deciding one last.
  void commit(size_t body_size, AppendSync sync) {
    if (inodes.size() > 1) {
      const Inode& deciding = inodes[0];
      pwrite_all(deciding.fd, kCommitLine,
                 static_cast<off_t>(deciding.header.size() + body_size));
      if (sync == AppendSync::kDurable) sync_file(deciding.fd);
    }
    clear_bodies(sync);
  }

  // Every inode back to its header, the deciding one last: the end of a
  // commit or of a roll-back.
  void clear_bodies(AppendSync sync) {
    for (size_t k = inodes.size(); k-- > 0;) {
      truncate_to(inodes[k].fd, static_cast<off_t>(inodes[k].header.size()));
      if (sync == AppendSync::kDurable) sync_file(inodes[k].fd);
    }
  }

  // Removes the names that are still this journal's (another writer may
  // have put a journal of its own at a name since), the deciding inode's
  // last.
  void remove() {
    for (size_t n = names.size(); n-- > 0;) {
      struct stat at_name;
      struct stat inode;
      const std::string& name = names[n].first;
      if (lstat(name.c_str(), &at_name) == 0 && fstat(inodes[names[n].second].fd, &inode) == 0 &&
          at_name.st_dev == inode.st_dev && at_name.st_ino == inode.st_ino) {
        unlink(name.c_str());
      }
    }
    names.clear();
    for (const Inode& i : inodes) close(i.fd);
    inodes.clear();
  }
};

namespace {

// A number for an append, told apart from any other append's.
std::string append_id() {
  static const char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string id;
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  const uint64_t parts[] = {(static_cast<uint64_t>(random()) << 32) ^ random(),
                            now ^ (static_cast<uint64_t>(getpid()) << 40)};
  for (uint64_t v : parts) {
    for (int shift = 60; shift >= 0; shift -= 4) id += kDigits[(v >> shift) & 15];
  }
  return id;
}

}  // namespace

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

bool journal_names_file(const std::string& path, int fd) {
  struct stat file;
  if (fstat(fd, &file) != 0) return false;
  const Found::Kind kind = look_at_journal(path, file).kind;
  return kind != Found::kNone && kind != Found::kForeign;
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
  std::vector<struct stat> now(targets.size());
  std::vector<bool> regular(targets.size());
  for (const Entry& e : entries) {
    now[e.target] = e.before;
    regular[e.target] = e.regular;
  }
  std::string reason;
  const size_t stopped = recover_all(targets, now, regular, notice, reason);
  if (stopped == std::string::npos) {
    outcome.appended = true;
  } else {
    outcome.failed = stopped;
    outcome.reason = reason;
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

  // The sizes as they are under the lock (a writer that held it may have
  // grown a file since the identities were taken).
  for (Entry& e : entries) {
    if (e.regular && fstat(targets[e.target].fd, &e.before) != 0) return fail(e.target, errno);
  }
  std::vector<std::pair<dev_t, ino_t>> ids;
  for (const Entry& e : entries) {
    if (e.regular) ids.emplace_back(e.before.st_dev, e.before.st_ino);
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

  // The journal's body: the files' sizes as noted, and the texts.
  auto body_of_entries = [&] {
    std::vector<off_t> sizes;
    std::vector<const std::string*> texts;
    for (const Entry& e : entries) {
      if (!e.regular) continue;
      sizes.push_back(e.before.st_size);
      texts.push_back(&targets[e.target].text);
    }
    return body_text(append_id(), sizes, texts);
  };
  std::string body;

  // A dead writer's fragments go first (journals this session made and
  // committed are its own and are kept); then each file's size is noted.
  if (!reuse) {
    std::vector<struct stat> now(targets.size());
    std::vector<bool> regular(targets.size());
    for (const Entry& e : entries) {
      now[e.target] = e.before;
      regular[e.target] = e.regular;
    }
    std::string reason;
    const size_t stopped = recover_all(targets, now, regular, notice, reason);
    if (stopped != std::string::npos) return fail(stopped, 0, reason);
    for (Entry& e : entries) {
      if (e.regular && fstat(targets[e.target].fd, &e.before) != 0) return fail(e.target, errno);
    }
    std::vector<std::string> paths;
    std::vector<dev_t> devices;
    std::vector<struct stat> files;
    std::vector<size_t> owners;
    for (const Entry& e : entries) {
      if (!e.regular) continue;
      paths.push_back(journal_path(targets[e.target].name));
      devices.push_back(e.before.st_dev);
      files.push_back(e.before);
      owners.push_back(e.target);
    }
    journals->files = ids;
    std::vector<int> errors;
    body = body_of_entries();
    journals->make(paths, devices, files, body, sync, errors);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (errors[i] == 0) continue;
      const AppendPart& t = targets[owners[i]];
      if (errors[i] == EEXIST) {
        journals->remove();
        return fail(owners[i], 0, foreign_reason(t, paths[i]));
      }
      notice("tarvik: " + t.what + " " + t.name + ": cannot write its journal " + paths[i] +
             " (" + std::strerror(errors[i]) +
             "): a run killed while appending would leave a partial record in it\n");
    }
  }
  const bool written = !body.empty();
  if (!written) body = body_of_entries();
  if (!journals->write_body(body, sync, written)) {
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
  journals->commit(body.size(), sync);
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
  RunFailure failure(write_error_text(role, name));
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
