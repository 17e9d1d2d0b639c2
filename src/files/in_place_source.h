// The frames of two signal files read where they lie: each engine thread
// reads the stretch of the batch it analyses straight from both files
// (pread), so that the thread that feeds the engine reads and copies no
// sample.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/frame_source.h"
#include "files/file_texts.h"
#include "files/sample_reader.h"

namespace tarvik {

// One signal: its file, and the byte offset of frame 0's first sample.
struct SignalInPlace {
  SamplesInPlace where;  // its offset is that of frame 0's first sample
  FileRole role = FileRole::kReference;
  std::string name;
};

class FilesFrameSource final : public FrameSource {
 public:
  // `preroll`: the samples before frame 0 that the files hold (those
  // before them are silence).
  FilesFrameSource(SignalInPlace reference, SignalInPlace evaluated, int64_t preroll);

  bool read(int64_t first, size_t count, int16_t* reference, int16_t* evaluated) const override;
  // RunFailure with read_error_text() of the first file that failed: an
  // error, or a file that became shorter during the run.
  [[noreturn]] void fail() const override;

 private:
  bool read_signal(const SignalInPlace& signal, int64_t first, size_t count, int16_t* dst) const;

  SignalInPlace reference_;
  SignalInPlace evaluated_;
  int64_t preroll_;
  mutable std::mutex failure_mutex_;
  mutable const SignalInPlace* failed_ = nullptr;  // the first file that failed
};

}  // namespace tarvik
