#include "batch/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "batch/plan.h"
#include "files/durable_append.h"
#include "tarvik/report.h"

namespace tarvik {
namespace batch {

size_t string_end(const std::string& text, size_t start) {
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string::npos;
}

namespace {

// The key of a record line, or an empty string when it is not a record;
// `failed` tells whether it records a failure.
std::string key_of_line(const std::string& line, bool& failed) {
  static const std::string kCondition = "{\"condition\":";
  static const std::string kUtterance = ",\"utterance\":";
  if (line.compare(0, kCondition.size(), kCondition) != 0) return "";
  const size_t c = kCondition.size();
  if (c >= line.size() || line[c] != '"') return "";
  const size_t c_end = string_end(line, c);
  if (c_end == std::string::npos || line.compare(c_end, kUtterance.size(), kUtterance) != 0) {
    return "";
  }
  const size_t u = c_end + kUtterance.size();
  if (u >= line.size() || line[u] != '"') return "";
  const size_t u_end = string_end(line, u);
  if (u_end == std::string::npos) return "";
  static const std::string kLabel = ",\"label\":";
  if (line.compare(u_end, kLabel.size(), kLabel) != 0) return "";
  const size_t l = u_end + kLabel.size();
  size_t l_end = std::string::npos;
  if (line.compare(l, 4, "null") == 0) {
    l_end = l + 4;
  } else if (l < line.size() && line[l] == '"') {
    l_end = string_end(line, l);
  }
  if (l_end == std::string::npos) return "";
  failed = line.compare(l_end, 9, ",\"error\":") == 0;
  return line.substr(c, c_end - c) + line.substr(u, u_end - u);
}

}  // namespace

AppendTarget::~AppendTarget() {
  if (fd_ >= 0) ::close(fd_);
}

void AppendTarget::open(const std::string& name, const char* what) {
  name_ = name;
  struct stat before;
  const bool existed = ::stat(name.c_str(), &before) == 0;
  fd_ = ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0 && errno == EACCES) fd_ = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) {
    throw BatchError(std::string("cannot open the ") + what + " " + name + ": " +
                     std::strerror(errno));
  }
  struct stat info;
  if (fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
    throw BatchError(std::string("the ") + what + " " + name + " is a directory");
  }
  if (fstat(fd_, &info) == 0 && S_ISFIFO(info.st_mode)) {
    throw BatchError(std::string("the ") + what + " " + name +
                     " is a pipe: records are appended to a file");
  }
  created_ = !existed;
}

int64_t AppendTarget::size() const {
  struct stat info;
  return fstat(fd_, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

bool AppendTarget::same_file(const AppendTarget& other) const {
  struct stat mine, theirs;
  return fstat(fd_, &mine) == 0 && fstat(other.fd_, &theirs) == 0 && S_ISREG(mine.st_mode) &&
         mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

bool AppendTarget::truncate(int64_t size) {
  while (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return sync_file(fd_);
}

bool AppendTarget::is_file(const std::string& name) const {
  struct stat mine, theirs;
  return fstat(fd_, &mine) == 0 && ::stat(name.c_str(), &theirs) == 0 &&
         mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

bool AppendTarget::sync() {
  if (!sync_file(fd_)) return false;
  if (created_ && !directory_synced_) {
    sync_directory_of(name_);
    directory_synced_ = true;
  }
  return true;
}

bool SyncSchedule::appended() {
  ++pending_;
  return pending_ >= records_ || std::chrono::steady_clock::now() - last_ >= interval_;
}

void SyncSchedule::synced() {
  pending_ = 0;
  last_ = std::chrono::steady_clock::now();
}

namespace {

// The lock file's regions, far beyond any byte it holds: one byte per plan
// identity, taken shared by every shard of that plan, and one byte per
// share K, taken exclusive.
constexpr off_t kPlanBytes = off_t{1} << 40;
constexpr off_t kPlanSlots = off_t{1} << 24;
constexpr off_t kShardBytes = off_t{1} << 41;

bool lock_range(int fd, short type, off_t start, off_t length) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  for (;;) {
    if (fcntl(fd, F_SETLK, &range) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The process that holds a lock conflicting with an exclusive one on the
// range; 0 when none does.
pid_t holder(int fd, off_t start, off_t length) {
  if (length <= 0) return 0;
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  if (fcntl(fd, F_GETLK, &range) != 0 || range.l_type == F_UNLCK) return 0;
  return range.l_pid != 0 ? range.l_pid : -1;
}

std::string process_text(pid_t pid) {
  return pid > 0 ? "process " + std::to_string(pid) : std::string("a process on another machine");
}

}  // namespace

BatchLock::~BatchLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string lock_path(const std::string& records) { return records + "-lock"; }

void BatchLock::acquire(const std::string& records, uint64_t plan, int shard, int shards) {
  const std::string name = lock_path(records);
  const int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw BatchError("cannot open the lock file " + name + " of the record file " + records +
                     ": " + std::strerror(errno));
  }
  // Every batch's notes start with its "begin" line (the file is emptied
  // before the first, or holds an earlier batch's first); a file that
  // holds anything else there is someone's data, which note_begin() would
  // empty.
  char start[6];
  ssize_t got;
  do {
    got = ::pread(fd, start, sizeof start, 0);
  } while (got < 0 && errno == EINTR);
  if (got > 0 && (got < static_cast<ssize_t>(sizeof start) ||
                  std::memcmp(start, "begin ", sizeof start) != 0)) {
    ::close(fd);
    throw BatchError(name + ", where the lock of the record file " + records +
                     " goes, is not a batch's lock file; it is left as it is: rename it, or "
                     "name another record file");
  }
  fd_ = fd;
  const off_t slot = kPlanBytes + static_cast<off_t>(plan % static_cast<uint64_t>(kPlanSlots));
  const std::string in_use = "the record file " + records + " is in use by another batch (";
  // The plan's byte first, then a look at every other plan's: of two
  // batches of different plans starting at once, at least the second sees
  // the first.
  pid_t other = 0;
  if (!lock_range(fd_, F_RDLCK, slot, 1)) {
    other = holder(fd_, slot, 1);
  } else {
    other = holder(fd_, kPlanBytes, slot - kPlanBytes);
    if (other == 0) other = holder(fd_, slot + 1, kPlanBytes + kPlanSlots - slot - 1);
  }
  if (other != 0) {
    throw BatchError(in_use + process_text(other) +
                     ", of other pairs or another --shard N): records of two batches in one "
                     "file would not tell their pairs apart; name another record file");
  }
  if (!lock_range(fd_, F_WRLCK, kShardBytes + shard, 1)) {
    throw BatchError(in_use + process_text(holder(fd_, kShardBytes + shard, 1)) +
                     (shards > 1 ? ", running the same --shard " + std::to_string(shard) + "/" +
                                       std::to_string(shards)
                                 : std::string(", running the same pairs")) +
                     "): two batches would record every pair twice; wait for it to end, then "
                     "run with --resume");
  }
}

void BatchLock::note(const std::string& line) {
  if (fd_ < 0) return;
  // One write: the notes of batches sharing the file never mix.
  while (::write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

void BatchLock::note_begin(int64_t records, int64_t results) {
  // The notes of earlier batches are of no more use once this one has
  // recovered the files; they go unless another share of the plan runs.
  struct stat info;
  if (fd_ >= 0 && fstat(fd_, &info) == 0 && info.st_size > 0 &&
      holder(fd_, kPlanBytes, kShardBytes + (off_t{1} << 30) - kPlanBytes) == 0) {
    while (ftruncate(fd_, 0) != 0 && errno == EINTR) {
    }
  }
  note("begin " + std::to_string(getpid()) + " " + std::to_string(records) + " " +
       std::to_string(results) + "\n");
  sync();
}

void BatchLock::note_record(int64_t records, int64_t results) {
  note("record " + std::to_string(getpid()) + " " + std::to_string(records) + " " +
       std::to_string(results) + "\n");
}

void BatchLock::note_end() {
  note("end " + std::to_string(getpid()) + "\n");
  sync();
}

bool BatchLock::sync() { return fd_ < 0 || sync_file(fd_); }

bool BatchLock::others_running() const {
  return holder(fd_, kPlanBytes, kShardBytes + (off_t{1} << 30) - kPlanBytes) != 0;
}

std::string BatchLock::notes() const {
  std::string text;
  char buffer[1 << 16];
  off_t at = 0;
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  return text;
}

bool BatchLock::note_cut(const int64_t from[2], const int64_t to[2]) {
  note("cut " + std::to_string(getpid()) + " " + std::to_string(from[0]) + " " +
       std::to_string(from[1]) + " " + std::to_string(to[0]) + " " + std::to_string(to[1]) +
       "\n");
  return sync();
}

bool BatchLock::unfinished_cut(int64_t from[2], int64_t to[2]) const {
  if (fd_ < 0 || others_running()) return false;
  const std::string text = notes();
  if (text.empty() || text.back() != '\n') return false;
  const size_t start = text.rfind('\n', text.size() - 2);
  const std::string line = text.substr(start == std::string::npos ? 0 : start + 1);
  long who = 0;
  long long values[4];
  if (std::sscanf(line.c_str(), "cut %ld %lld %lld %lld %lld", &who, &values[0], &values[1],
                  &values[2], &values[3]) != 5) {
    return false;
  }
  from[0] = values[0];
  from[1] = values[1];
  to[0] = values[2];
  to[1] = values[3];
  return true;
}

bool BatchLock::cut(int64_t records, int64_t results, int64_t& records_cut,
                    int64_t& results_cut) const {
  if (fd_ < 0) return false;
  // Another share of the plan running now appends to the files: what they
  // hold past its last note is its record being written or just
  // committed, not bytes a power failure left.
  if (others_running()) return false;
  const std::string text = notes();
  // The last batch that began: its notes, unless it ended.
  long pid = -1;
  bool found = false;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a note cut short
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    long who = 0;
    long long r = 0;
    long long t = 0;
    if (std::sscanf(line.c_str(), "begin %ld %lld %lld", &who, &r, &t) == 3) {
      pid = who;
      found = r <= records && t <= results;
      records_cut = r;
      results_cut = t;
    } else if (std::sscanf(line.c_str(), "record %ld %lld %lld", &who, &r, &t) == 3) {
      if (who == pid && r <= records && t <= results && r >= records_cut && t >= results_cut) {
        records_cut = r;
        results_cut = t;
        found = true;
      }
    } else if (std::sscanf(line.c_str(), "end %ld", &who) == 1 && who == pid) {
      found = false;
      pid = -1;
    }
  }
  return found && (records_cut < records || results_cut < results);
}

uint64_t plan_identity(const std::vector<std::string>& keys, int shards) {
  uint64_t h = 14695981039346656037ull;
  auto add = [&h](const std::string& text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;  // a byte no key holds: the end of one
    h *= 1099511628211ull;
  };
  for (const std::string& key : keys) add(key);
  add(std::to_string(shards));
  return h;
}

RecordedPairs recorded_pairs(AppendTarget& records, std::FILE* notes) {
  RecordedPairs keys;
  const FileLock lock(records.fd());
  const int fd = records.fd();
  std::string line;
  int64_t offset = 0;       // bytes read so far
  int64_t line_start = 0;   // offset of `line`'s first byte
  int line_number = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw BatchError("cannot read the record file " + records.name() + ": " +
                       std::strerror(errno));
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] != '\n') {
        line += buffer[i];
        continue;
      }
      ++line_number;
      bool failed = false;
      const std::string key = key_of_line(line, failed);
      if (key.empty()) {
        throw BatchError(records.name() + ":" + std::to_string(line_number) +
                         ": not a tarvik-batch record (it does not start with its condition "
                         "and utterance)");
      }
      keys.all.insert(key);
      if (failed) keys.failed.insert(key);
      line.clear();
      line_start = offset + i + 1;
    }
    offset += got;
  }
  if (!line.empty()) {
    // A record is written with one write, its line end last: a line
    // without one is what a killed write left.
    while (ftruncate(fd, static_cast<off_t>(line_start)) != 0 && errno == EINTR) {
    }
    std::fprintf(notes,
                 "tarvik-batch: %s: removed the cut-off last line (%zu bytes) that an "
                 "interrupted batch left\n",
                 records.name().c_str(), line.size());
  }
  return keys;
}

std::string json_string(const std::string& text) { return format_json_string(text); }

std::string record_key(const std::string& condition, const std::string& utterance) {
  return json_string(condition) + json_string(utterance);
}

}  // namespace batch
}  // namespace tarvik
