// The one writer of a batch's output files: each pair's texts are appended
// under its lock, one pair at a time, counted, and fsynced in batches.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "batch/record_file.h"
#include "files/durable_append.h"
#include "files/run_files.h"

namespace tarvik {
namespace batch {

class RecordWriter {
 public:
  // fsyncs `records` and `results` (when not null) after `sync_records`
  // appends or `sync_milliseconds`, whichever comes first, and at finish().
  // After each record, the files' sizes are noted in `progress` (when not
  // null), synced with the files.
  RecordWriter(AppendTarget& records, AppendTarget* results, int sync_records,
               int sync_milliseconds, BatchLock* progress = nullptr);

  // Appends a measured pair's report (when `results` is open) and record
  // as one; a pair's own descriptors, opened as tarvik opens them. Returns
  // false when they could not be written: the batch stops (error() says
  // why).
  bool append_pair(AppendFile& results, const std::string& report, AppendFile& record_file,
                   const std::string& record, double audio_seconds);
  // Appends a failed pair's record.
  bool append_failure(const std::string& record);

  // The final fsync; false (with error()) when it or an append failed.
  bool finish();
  // Holds the writer for good: no text is written after it returns, and
  // none is being written.
  void hold();

  void counts(int64_t& measured, int64_t& failed, double& audio_seconds);
  // The lines for standard error the appends gave since the last call (a
  // journal that could not be written, a wait for another process's lock),
  // each a whole line, once each.
  std::vector<std::string> take_notices();
  const std::string& error() const { return error_; }

 private:
  void sync_locked();
  void note_progress();
  void notice(const std::string& line);
  std::function<void(const std::string&)> notice_to_batch();
  bool failed_append(const std::string& text);

  AppendTarget& records_;
  AppendTarget* results_;
  BatchLock* progress_;
  SyncSchedule schedule_;
  // The one journal of the batch's appends (no file made per record).
  AppendSession session_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::string error_;
  std::vector<std::string> notices_;
  std::vector<std::string> noticed_;  // every line given, each said once
  int64_t measured_ = 0;
  int64_t failed_ = 0;
  double audio_seconds_ = 0;
};

}  // namespace batch
}  // namespace tarvik
