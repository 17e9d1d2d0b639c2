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

namespace tarvik {
namespace batch {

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
