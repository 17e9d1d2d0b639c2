/*
 * Puts every append of the batch under one mutex, then counts it, notes the files' new sizes and
 * lets the schedule decide on an fsync. The first append or sync that fails stops the writer: both
 * append methods then return false without writing, and finish() reports the failure without
 * another sync. Notices from the appends gather under the same mutex until take_notices() hands
 * them over. hold() must come last, since it never releases that mutex.
 */
#include "batch/record_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/durable_append.h"
#include "files/file_texts.h"
#include "files/run_failure.h"

namespace tarvik {
namespace batch {

namespace {

// A failed append on one line: the tool's text, then its cause.
std::string one_line(const RunFailure& failure) {
  std::string text = failure.console_text();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string note = failure.note();
  while (!note.empty() && note.back() == '\n') note.pop_back();
  // The prefix's 8 characters are dropped so it does not reappear mid-line: text "A\n" with note
  // "tarvik: B\n" gives "A (B)".
  if (note.compare(0, 8, "tarvik: ") == 0) note.erase(0, 8);
  return note.empty() ? text : text + " (" + note + ")";
}

}  // namespace

// Nothing passed in is owned: the two targets and the lock must outlive the writer.
RecordWriter::RecordWriter(AppendTarget& records, AppendTarget* results, int sync_records,
                           int sync_milliseconds, BatchLock* progress)
    : records_(records),
      results_(results),
      progress_(progress),
      schedule_(sync_records, std::chrono::milliseconds(sync_milliseconds)) {}

// Runs with mutex_ held. Returns false so that an append can return its result directly.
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
      append_jointly(results, report, record_file, record, notice_to_batch(), AppendSync::kDeferred,
                     &session_);
    } else {
      append_whole(record_file, FileRole::kJson, record, notice_to_batch(), AppendSync::kDeferred,
                   &session_);
    }
  } catch (const RunFailure& failure) {
    return failed_append(one_line(failure));
  }
  // Reached only when the append went through, so a failed one is not counted. The sizes are noted
  // after it and so include this record.
  ++measured_;
  audio_seconds_ += audio_seconds;
  note_progress();
  if (schedule_.appended()) sync_locked();
  // sync_locked() may just have stopped the writer; the pair then stays counted although the call
  // returns false.
  return !stopped_;
}

bool RecordWriter::append_failure(const std::string& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return false;
  try {
    // With -t, through the same journal as a measured pair's (an empty
    // report): one journal serves every record of the batch.
    AppendFile record_file = open_append(records_.name(), FileRole::kJson);
    if (results_ != nullptr) {
      AppendFile results = open_append(results_->name(), FileRole::kResults);
      append_jointly(results, "", record_file, record, notice_to_batch(), AppendSync::kDeferred,
                     &session_);
    } else {
      append_whole(record_file, FileRole::kJson, record, notice_to_batch(), AppendSync::kDeferred,
                   &session_);
    }
  } catch (const RunFailure& failure) {
    return failed_append(one_line(failure));
  }
  ++failed_;
  note_progress();
  if (schedule_.appended()) sync_locked();
  return !stopped_;
}

bool RecordWriter::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopped_) sync_locked();
  return error_.empty();
}

void RecordWriter::note_progress() {
  if (progress_ != nullptr) {
    progress_->note_record(records_.size(), results_ != nullptr ? results_->size() : -1);
  }
}

// The appends call this back while mutex_ is held, so notice() must not lock it again.
std::function<void(const std::string&)> RecordWriter::notice_to_batch() {
  return [this](const std::string& line) { notice(line); };
}

void RecordWriter::notice(const std::string& line) {
  // Under mutex_ (the appends hold it). A line such as a journal that
  // cannot be written would come at every append of a file: said once.
  if (std::find(noticed_.begin(), noticed_.end(), line) != noticed_.end()) return;
  // noticed_ is never emptied while take_notices() empties notices_, so a line already handed over
  // is not given a second time.
  noticed_.push_back(line);
  notices_.push_back(line);
}

std::vector<std::string> RecordWriter::take_notices() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  lines.swap(notices_);
  return lines;
}

// Later calls that lock mutex_ would block, so finish(), counts() and take_notices() have to be
// called before.
void RecordWriter::hold() { mutex_.lock(); }

void RecordWriter::counts(int64_t& measured, int64_t& failed, double& audio_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  measured = measured_;
  failed = failed_;
  audio_seconds = audio_seconds_;
}

// Needs mutex_ held. The results file is synced only after the record file succeeded, and the
// notes only after both.
void RecordWriter::sync_locked() {
  if (!records_.sync()) {
    failed_append(write_error_text(FileRole::kJson, records_.name(),
                                   std::string("fsync: ") + std::strerror(errno)));
  } else if (results_ != nullptr && !results_->sync()) {
    failed_append(write_error_text(FileRole::kResults, results_->name(),
                                   std::string("fsync: ") + std::strerror(errno)));
  } else if (progress_ != nullptr) {
    // After the files: a note that survives names synced bytes.
    progress_->sync();
  }
  schedule_.synced();
}

}  // namespace batch
}  // namespace tarvik
