#include "batch/record_writer.h"

#include <cerrno>
#include <cstring>

#include "files/file_texts.h"
#include "files/joint_append.h"
#include "files/run_failure.h"

namespace tarvik {
namespace batch {

RecordWriter::RecordWriter(AppendTarget& records, AppendTarget* results, int sync_records,
                           int sync_milliseconds)
    : records_(records),
      results_(results),
      schedule_(sync_records, std::chrono::milliseconds(sync_milliseconds)) {}

bool RecordWriter::failed_append(const std::string& text) {
  error_ = text;
  while (!error_.empty() && error_.back() == '\n') error_.pop_back();
  stopped_ = true;
  return false;
}

bool RecordWriter::append_pair(AppendFile& results, const std::string& report,
                               AppendFile& record_file, const std::string& record,
                               double audio_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return false;
  try {
    // Synced in batches by this writer, not at every append.
    if (results) {
      append_jointly(results, report, record_file, record, {}, AppendSync::kDeferred);
    } else {
      append_whole(record_file, FileRole::kJson, record, {}, AppendSync::kDeferred);
    }
  } catch (const RunFailure& failure) {
    return failed_append(failure.console_text());
  }
  ++measured_;
  audio_seconds_ += audio_seconds;
  if (schedule_.appended()) sync_locked();
  return !stopped_;
}

bool RecordWriter::append_failure(const std::string& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return false;
  try {
    AppendFile record_file = open_append(records_.name(), FileRole::kJson);
    append_whole(record_file, FileRole::kJson, record, {}, AppendSync::kDeferred);
  } catch (const RunFailure& failure) {
    return failed_append(failure.console_text());
  }
  ++failed_;
  if (schedule_.appended()) sync_locked();
  return !stopped_;
}

bool RecordWriter::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopped_) sync_locked();
  return error_.empty();
}

void RecordWriter::hold() { mutex_.lock(); }

void RecordWriter::counts(int64_t& measured, int64_t& failed, double& audio_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  measured = measured_;
  failed = failed_;
  audio_seconds = audio_seconds_;
}

void RecordWriter::sync_locked() {
  if (!records_.sync()) {
    failed_append(write_error_text(FileRole::kJson, records_.name(),
                                   std::string("fsync: ") + std::strerror(errno)));
  } else if (results_ != nullptr && !results_->sync()) {
    failed_append(write_error_text(FileRole::kResults, results_->name(),
                                   std::string("fsync: ") + std::strerror(errno)));
  }
  schedule_.synced();
}

}  // namespace batch
}  // namespace tarvik
