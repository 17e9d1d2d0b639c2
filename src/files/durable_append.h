// Appends one record to each of a few append-only files (the results text,
// the JSON record) as one: all of them whole, or none of them, whatever
// ends the writer, and durable when the caller is told they were written.
//
// The model is a rollback journal. With every file's lock held and the
// signals that would end the process held off, the writer notes each
// regular file's identity and size in a journal beside it (NAME-journal;
// the files' journals are hard links of one inode where they share a file
// system), appends, syncs, and commits by emptying that inode, in one
// system call for all the files; then it removes the names. A writer that
// ends in between (SIGKILL, a power failure) leaves its journal behind; the
// next writer of a file, holding its lock, finds it, truncates the file back
// to the noted size and says so, before it appends its own record. An empty
// journal is a committed one and is only removed.
//
// A file that is not a regular file (a FIFO, /dev/null) is written as
// before, with no journal and no rollback.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvik {

struct AppendPart {
  int fd = -1;           // open for appending; stays open (the caller closes it)
  std::string name;      // as given: the journal is NAME-journal
  std::string what;      // "results text file", for the lines on standard error
  std::string text;      // the record to append
  bool created = false;  // the file was created by this run: its directory is synced too
};

// Whether the append is made durable before it returns: the files, their
// journals and, where a file or journal was created or removed, their
// directories are synced. kDeferred leaves that to the caller (a batch of
// runs syncs once), and still keeps every record whole under kill.
enum class AppendSync { kDurable, kDeferred };

struct AppendOutcome {
  bool appended = false;  // every text written whole (and synced when asked)
  size_t failed = 0;      // the target that failed, when not appended
  int error = 0;          // errno of that failure
  // The first signal that arrived while it was held off (0: none). It has
  // been taken out of the pending set: the caller decides what it means now
  // that the files are consistent.
  int held_signal = 0;
};

// Seconds of waiting for another process's lock after which `notice` is
// given the line that says so.
constexpr int kLockWaitNoticeSeconds = 2;

// Appends every target's text to its file as one, in the manner described
// above. Lines for standard error (a wait for another holder's lock, a
// dead writer's fragment removed, a journal that could not be written) go
// to `notice` as they arise, each a whole line. Returns the outcome; when
// one target fails, every file is truncated back to the size it had.
AppendOutcome append_together(const std::vector<AppendPart>& targets, AppendSync sync,
                              const std::function<void(const std::string&)>& notice);

// The journal's path for a file called `name`.
std::string journal_path(const std::string& name);

// Holds an exclusive flock on `fd` for its life (for a reader that must see
// no append half done). While another process holds it, waits as the
// append does, calling `on_wait` (when given) once the wait has lasted
// kLockWaitNoticeSeconds. A file system without flock counts as locked.
class FileLock {
 public:
  explicit FileLock(int fd, const std::function<void()>& on_wait = {});
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
  bool held_;
};

// fsync of `fd`; a file that cannot take one (a device, some file systems)
// is no failure. False, errno set, on any other.
bool sync_file(int fd);

// fsync of the directory that holds the file called `name` (after the file
// was created in it). False, errno set, when it fails.
bool sync_directory_of(const std::string& name);

}  // namespace tarvik
