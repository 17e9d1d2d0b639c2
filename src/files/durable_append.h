// The durable append: one record appended to each of a few append-only
// files (the results text, the JSON record) as one, all of them whole or
// none of them, whatever ends the writer, and durable when the caller is
// told they were written.
//
// The model is a rollback journal kept beside each file, at NAME-journal
// (NAME with a symbolic link resolved, so that every name of the file that
// is a link reaches one journal). A journal is the file's own: its header
// names the format and the device and inode of every file of the append,
// with a checksum; its body notes each file's size before the append, the
// size the append leaves and the text appended, with a checksum of its
// own. The files' journals are hard links of one inode where they share a
// file system.
//
// Invariants (each has its test):
//  (1) Locks in identity order. Every file is locked (flock) in the order
//      of its device and inode before anything else is done, so that two
//      writers naming the same files in either role cannot wait for each
//      other.
//  (2) Recovery only under the lock. A journal left by a writer that did
//      not finish is looked at and applied only by a writer holding that
//      file's lock.
//  (3) A journal is applied only to the file its header names, and only
//      when the file's bytes beyond the size noted before the append are a
//      beginning of the text that writer appended: the file goes back to
//      the noted size. Otherwise the journal is stale (the file was written
//      through another name since): it is reported, left for the user, and
//      nothing is truncated.
//  (4) A file at NAME-journal that is not a journal of NAME's own file is
//      never removed nor written; a writer that needs a journal there
//      refuses, before anything is written.
//  (5) The roll-back is synced before its journal goes.
//  (6) No byte is appended before the journal is durable: its body written
//      and synced, and the directory entry of a new journal synced.
//  (7) Every target is synced before the commit.
//  (8) The commit is one truncation of one journal inode back to its
//      header, for every file on the journal's file system at once. A
//      journal holding only its header is a committed one; it is removed
//      or reused. A journal is created whole: written unnamed, then linked
//      to its name, so that no journal is ever seen without its header.
//  (9) The signals that would end the process are held in the writing
//      thread from the moment every lock is held to the last unlock; a client with several
//      threads blocks them in every other thread for the threads' life.
//
// Weaker guarantees, where these cannot be had:
//  - Deferred sync (AppendSync::kDeferred, a batch that syncs every few
//    hundred records): (6) and (7) are left to the caller's syncs. A kill
//    still leaves every record whole; a power failure may lose the records
//    since the caller's last sync, in every file alike (see the batch's
//    sync of its files).
//  - Two file systems (the files of one append on two devices): each gets
//    a journal inode of its own, naming the other. The first file's
//    journal decides: the commit is recorded in it and synced before the
//    other journal is emptied, and it is emptied last; a file is rolled
//    back only when the deciding journal holds its append uncommitted (or
//    no longer holds it). The deciding journal of a committed append stays
//    until the other file's next writer has read the decision; a writer of
//    the first file alone meeting it then is refused with the reason (run
//    once with both files).
//  - A file that is not a regular file (a FIFO, /dev/null) is written with
//    no journal and no roll-back.
//  - A directory in which no journal can be written (no write permission,
//    a read-only file system under a file bound in from elsewhere): the
//    append goes on without one, and says so. Where another file of the
//    append has its journal, that journal notes this file's append too: a
//    writer holding both files puts this one back with its own, but only
//    when its size and last bytes are still exactly what the dead writer
//    left (no later writer's report is ever taken).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/run_files.h"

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
  int error = 0;          // errno of that failure (0: see `reason`)
  // When the journal stopped the append (not the file's own, or stale): the
  // line for standard error that says why.
  std::string reason;
  // The first signal that arrived while it was held off (0: none). It has
  // been taken out of the pending set: the caller decides what it means now
  // that the files are consistent.
  int held_signal = 0;
};

// Seconds of waiting for another process's lock after which `notice` is
// given the line that says so.
constexpr int kLockWaitNoticeSeconds = 2;

// The journals of many appends to the same files (a batch): made at the
// first append, each append writes its body into them and commits by
// truncating them back to the header, and they are removed when the
// session goes. No file is created or removed per append.
class AppendSession {
 public:
  AppendSession();
  ~AppendSession();
  AppendSession(const AppendSession&) = delete;
  AppendSession& operator=(const AppendSession&) = delete;

  struct Journals;

 private:
  friend AppendOutcome append_together(const std::vector<AppendPart>&, AppendSync,
                                       const std::function<void(const std::string&)>&,
                                       AppendSession*);
  std::unique_ptr<Journals> journals_;
};

// Appends every target's text to its file as one, keeping the invariants
// above. Lines for standard error (a wait for another holder's lock, a
// dead writer's fragment removed, a journal that could not be written) go
// to `notice` as they arise, each a whole line. Returns the outcome; when
// one target fails, every file is truncated back to the size it had. With
// a session, its journals are used (and made at its first append).
AppendOutcome append_together(const std::vector<AppendPart>& targets, AppendSync sync,
                              const std::function<void(const std::string&)>& notice,
                              AppendSession* session = nullptr);

// Under each file's lock, rolls back what a writer that did not finish
// left in the files (with the notes an append gives), and removes the
// committed journals; appends nothing. A journal that is stale or not the
// file's own fails as append_together does.
AppendOutcome recover_together(const std::vector<AppendPart>& targets,
                               const std::function<void(const std::string&)>& notice);

// The journal's path for a file called `name` (a symbolic link resolved).
std::string journal_path(const std::string& name);

// Whether the file at `path` is a journal whose header names the file open
// on `fd` among the files of its append (committed or not).
bool journal_names_file(const std::string& path, int fd);

// The signals whose default action ends the process (SIGKILL and SIGSTOP
// cannot be held; the job-control and child signals do not end it).
sigset_t ending_signals();

// Appends `report` to `results` and, when `record_file` is open, `record`
// to it, as one (append_together); both files are closed afterwards. With
// AppendSync::kDeferred nothing is synced: a client that runs many pairs
// syncs the files itself (and may keep its journals in `session`). Throws
// RunFailure "Error writing results text file: NAME !!\n" or "Error writing
// JSON record file: NAME !!\n" (the first file that failed) with nothing
// appended to either, its cause (the system's reason, or why the journal
// stopped it) in the failure's note. A close that fails (a network file
// system may report a lost write only there) is reported the same way,
// though the texts are in the files by then.
void append_jointly(AppendFile& results, const std::string& report, AppendFile& record_file,
                    const std::string& record,
                    const std::function<void(const std::string&)>& notice = {},
                    AppendSync sync = AppendSync::kDurable, AppendSession* session = nullptr);

// The same for one file alone (FileRole::kResults or kJson names it in
// the message).
void append_whole(AppendFile& target, FileRole role, const std::string& text,
                  const std::function<void(const std::string&)>& notice = {},
                  AppendSync sync = AppendSync::kDurable, AppendSession* session = nullptr);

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
