// The per-frame trace file (--frames): the CSV of tarvik/frame_trace.h,
// one row streamed per frame read.
//
// A regular file (or a name not yet taken) is written as a temporary file
// beside it and renamed over it only when the run has succeeded, so that
// a failed run leaves an earlier trace as it was and no partial one; a
// device or a pipe (/dev/stdout) is written directly, opened as
// open_append() opens the results file (a FIFO that no process reads is
// refused after kFifoReaderSeconds).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "files/run_files.h"
#include "tarvik/tarvik.h"

namespace tarvik {

class FrameTraceFile {
 public:
  // Opens the trace for a run with `bands` bands at `sampling_frequency`,
  // whose reference frames start `reference_offset` samples into the
  // reference file, and writes the header. Throws RunFailure ("Error
  // opening frame trace file: NAME !!") when it cannot be created, and
  // when it is the same file as an input of `files`.
  FrameTraceFile(const std::string& name, size_t bands, double sampling_frequency,
                 int64_t reference_offset, const RunFiles& files);
  ~FrameTraceFile();
  FrameTraceFile(const FrameTraceFile&) = delete;
  FrameTraceFile& operator=(const FrameTraceFile&) = delete;

  // One frame's row. Throws RunFailure ("Error writing frame trace file:
  // NAME !!") when the write fails.
  void write(const FrameRecord& record);

  // Writes out and closes the trace; throws as write() does.
  void close();
  // After close(), puts the trace in place of NAME.
  void commit();

 private:
  [[noreturn]] void write_failure();

  std::string name_;
  std::string temporary_;  // empty when written directly
  std::FILE* file_ = nullptr;
  double sampling_frequency_;
  int64_t reference_offset_;
  bool committed_ = false;
};

}  // namespace tarvik
