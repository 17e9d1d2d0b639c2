// The batch's output files: the JSON Lines record file (one record per
// pair) and the optional results text file (-t), both only appended to.
//
// Records and reports are appended through the files layer's joint append
// (record_writer), so records of threads and of other processes appending
// to the same file never mix and a failed or killed append is rolled back.
// The files are fsynced in batches (after a number of records or a time,
// whichever comes first) and at the end, so a record the batch's exit
// status acknowledges is on the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace tarvik {
namespace batch {

// The end of the JSON string starting with the quote at text[start], one
// past its closing quote; npos when it does not close. (The record lines
// are read by their keys and settings without a JSON parser.)
size_t string_end(const std::string& text, size_t start);

class AppendTarget {
 public:
  AppendTarget() = default;
  ~AppendTarget();
  AppendTarget(const AppendTarget&) = delete;
  AppendTarget& operator=(const AppendTarget&) = delete;

  // Opens (and creates) `name` for appending; `what` names the file in
  // messages ("record file"). Throws BatchError when it cannot.
  void open(const std::string& name, const char* what);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  bool created() const { return created_; }

  // The file's size now.
  int64_t size() const;
  // Whether `other` is the same regular file (device and inode).
  bool same_file(const AppendTarget& other) const;
  // Truncates the file to `size` and syncs it; false (errno set) when it
  // cannot.
  bool truncate(int64_t size);
  // Whether the file called `name` is this file (device and inode).
  bool is_file(const std::string& name) const;

  // fsync of the file, and of its directory the first time when the batch
  // created it. Returns false (errno set) on a failure.
  bool sync();

 private:
  int fd_ = -1;
  std::string name_;
  bool created_ = false;
  bool directory_synced_ = false;
};

// When to fsync: after `records` appends or `interval` since the last
// sync, whichever comes first.
class SyncSchedule {
 public:
  SyncSchedule(int records, std::chrono::milliseconds interval)
      : records_(records), interval_(interval), last_(std::chrono::steady_clock::now()) {}
  // Counts one append; true when a sync is due now.
  bool appended();
  // A sync was done.
  void synced();

 private:
  int records_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_;
  int pending_ = 0;
};

// One batch per record file: held for the whole batch, before the record
// file is recovered and its keys are read. The lock is a set of POSIX
// record locks on a lock file beside the record file (NAME-lock, made when
// missing and left in place, holding the batch's notes): a lock that goes
// with the process however it ends, and whose holder the kernel names. Shards of one plan
// (the same pairs in the same order, the same N of --shard K/N) share the
// record file, each its own K; any other second batch is refused.
class BatchLock {
 public:
  BatchLock() = default;
  ~BatchLock();
  BatchLock(const BatchLock&) = delete;
  BatchLock& operator=(const BatchLock&) = delete;

  // Takes the lock for the record file `records`, the plan whose pairs
  // have the identity `plan`, and share `shard` of `shards`. Throws
  // BatchError, naming the file and the process that holds it, when
  // another batch holds it; or when the lock file cannot be opened; or when
  // a file at its name is not a batch's lock file (it holds bytes, and not
  // a batch's notes from its start): such a file is neither written nor
  // emptied.
  void acquire(const std::string& records, uint64_t plan, int shard, int shards);

  // The batch's progress in the lock file's bytes: where it began, the
  // sizes of the record file and of the results text file (-1: none)
  // after each record, and its end. The notes since the last sync() may be
  // lost with the files' last records in a power failure; the sizes of one
  // record are noted after its append, so no note names bytes that the
  // files do not hold once synced.
  void note_begin(int64_t records, int64_t results);
  void note_record(int64_t records, int64_t results);
  void note_end();
  bool sync();

  // After a batch that did not end (killed, or a power failure): the sizes
  // of the last record whose note fits both files as they stand, when the
  // files hold more than that (bytes written after the batch's last sync,
  // in one file more than in the other); false when there is nothing to
  // cut (the last batch ended, or its notes are gone) or when another share
  // of the plan runs now (the files' ends are its appends).
  bool cut(int64_t records, int64_t results, int64_t& records_cut, int64_t& results_cut) const;

  // Notes, synced, that the files go back from `from` (records, results)
  // to `to` bytes: a batch killed between the two truncations leaves the
  // note last in the file, and the next batch finishes the cut.
  bool note_cut(const int64_t from[2], const int64_t to[2]);
  // That last note of a cut no batch went on from (false when another
  // share of the plan runs now): its sizes.
  bool unfinished_cut(int64_t from[2], int64_t to[2]) const;

 private:
  void note(const std::string& line);
  std::string notes() const;
  bool others_running() const;
  int fd_ = -1;
};

// The lock file's path for the record file called `records`: NAME-lock.
std::string lock_path(const std::string& records);

// The identity of a plan's pairs for BatchLock: a hash of their keys in
// their order, and of the number of shards.
uint64_t plan_identity(const std::vector<std::string>& keys, int shards);

// The pairs the record file already holds, for --resume: the record_key of
// each, and of those the keys of failed pairs. A last line without its line
// end (a run killed during a write) is cut off, with a note on `notes`; any
// other line that is not a batch record throws BatchError naming the file
// and line.
struct RecordedPairs {
  std::set<std::string> all;
  std::set<std::string> failed;
};
RecordedPairs recorded_pairs(AppendTarget& records, std::FILE* notes);

// The JSON text of a string, as the tool's JSON record writes names
// (format_json_string).
std::string json_string(const std::string& text);

// The key under which a pair is recorded: its condition and utterance as
// the record's first two fields write them.
std::string record_key(const std::string& condition, const std::string& utterance);

}  // namespace batch
}  // namespace tarvik
