// A pair's input files: the two signals (headerless 16-bit PCM, or an audio
// file with a header read through libsndfile) and the VAD and mask files
// (headerless 16-bit values).
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

struct sf_private_tag;

namespace tarvik {
namespace batch {

// A pair that cannot be measured: its one-line reason, in tarvik's words
// where tarvik refuses the same input.
class PairFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `name` as tarvik opens its input called `role` ("reference
  // input", "VAD input"): PairFailure "Error opening <role> file: NAME !!"
  // when it cannot. A signal (`audio_allowed`) whose first bytes are an
  // audio container's signature is opened through libsndfile.
  void open(const std::string& name, const char* role, bool audio_allowed);
  bool is_open() const { return file_ != nullptr || sound_ != nullptr; }

  const std::string& name() const { return name_; }
  const char* role() const { return role_; }
  // "raw", or the container ("wav", "flac", ...).
  const std::string& format() const { return format_; }
  int64_t bytes() const { return bytes_; }      // -1 when not a regular file
  int64_t samples() const { return samples_; }  // -1 when not known
  int header_rate() const { return rate_; }     // 0 for headerless PCM
  int64_t device() const { return device_; }
  int64_t inode() const { return inode_; }

  // Refuses an audio file that is not mono 16-bit PCM at `rate` Hz.
  void check_audio(double rate) const;

  // Reads up to `count` values; fewer means the end of the file. Throws
  // PairFailure "Error reading <role> file: NAME !!" on a read error.
  int read(int16_t* dst, int count);

 private:
  std::string name_;
  const char* role_ = "";
  std::string format_ = "raw";
  std::FILE* file_ = nullptr;
  sf_private_tag* sound_ = nullptr;
  int channels_ = 1;
  int subtype_ = 0;
  int rate_ = 0;
  int64_t bytes_ = -1;
  int64_t samples_ = -1;
  int64_t device_ = -1;
  int64_t inode_ = -1;
};

}  // namespace batch
}  // namespace tarvik
