// The two signal inputs (-i, -o): headerless 16-bit PCM, or an audio file
// with a header (WAV, WAV extensible, RF64, AIFF, FLAC, ...) whose samples
// are read through libsndfile.
//
// A file is taken for an audio file when its first bytes are the signature
// of a container libsndfile reads; everything else is headerless PCM, read
// exactly as before. Formats without a fixed signature (MPEG audio) are
// never looked for: a raw file starting with the bytes FF Fx (a first
// sample of -1, say) would otherwise be taken for one.
//
// Regular files are inspected without moving their read position. A pipe's
// first bytes are read ahead and served again as samples when it is raw; a
// pipe holding an audio file is read whole into memory and decoded from
// there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "run/run_settings.h"

struct sf_private_tag;

namespace tarvik {

// What a signal file turned out to hold.
struct SignalFormat {
  std::string format = "raw";  // "raw", or the container: "wav", "wavex", "rf64", "aiff", "flac", ...
  int64_t bytes = -1;          // file size; -1 when not a regular file
  int64_t samples = -1;        // samples in the file; -1 while not known (a pipe)
};

// A signal file's length in samples: exact, or (a pipe read up to a limit)
// a lower bound.
struct SignalLength {
  int64_t samples = 0;
  bool exact = true;
};

class AudioSource {
 public:
  AudioSource() = default;
  ~AudioSource();
  AudioSource(const AudioSource&) = delete;
  AudioSource& operator=(const AudioSource&) = delete;

  // Inspects `file` (called `role` in messages: "reference input"). An
  // audio file must hold mono 16-bit PCM at `sampling_frequency`; anything
  // else throws RunFailure with a one-line message naming the file and what
  // it holds.
  void open(const NamedFile& file, const char* role, int sampling_frequency);

  const SignalFormat& format() const { return format_; }

  // Reads up to `count` samples; fewer means the end of the signal. Throws
  // RunFailure on a read error, as read_pcm16 does.
  int read(const NamedFile& file, const char* role, int16_t* dst, int count);

  // The whole length of the signal. A pipe is read on to its end, but no
  // further than `limit` samples in all (the length is then a lower bound).
  // Character devices and the like are not read: their length is what has
  // been read so far, as a lower bound.
  SignalLength length(const NamedFile& file, const char* role, int64_t limit);

 private:
  struct Memory;
  SignalFormat format_;
  sf_private_tag* sound_ = nullptr;
  std::unique_ptr<Memory> memory_;      // a pipe's audio file, decoded from memory
  std::vector<unsigned char> ahead_;    // a raw pipe's first bytes, read ahead
  size_t ahead_used_ = 0;
  bool ahead_whole_ = false;            // ahead_ holds the whole of a pipe
  bool fifo_ = false;
  bool at_end_ = false;
  int64_t delivered_ = 0;               // samples handed out so far
};

// Sets up the readers of -i and -o after the option scan (throws RunFailure
// on an audio file that cannot be used).
void open_signal_inputs(RunSettings& settings);

// Reads up to `count` samples of a signal file (-i or -o) through its
// reader; a file without one is read as headerless PCM.
int read_signal(const NamedFile& source, const char* role, int16_t* dst, int count);

}  // namespace tarvik
