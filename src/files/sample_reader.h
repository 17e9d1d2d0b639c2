// The one way every input of a run is read: a reader of signed 16-bit
// samples. Two kinds stand behind it, chosen once per input when the files
// are opened:
//
//   - headerless PCM (signed 16-bit little-endian) from a regular file, a
//     pipe or a device (pcm_reader.h);
//   - an audio file with a header (WAV, WAV extensible, RF64, AIFF, FLAC,
//     ...), decoded by libsndfile (sndfile_reader.h).
//
// A signal file is taken for an audio file when its first bytes are the
// signature of a container libsndfile reads; everything else is headerless
// PCM (input_kind.h tells them apart, and what is refused). Regular files
// are looked at without moving their read position; a pipe's first bytes
// are read ahead and served again as samples when it is raw.
//
// A reader belongs to one input and one thread; readers of different inputs
// share nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "files/file_texts.h"

namespace tarvik {

struct NamedFile;

// What an input turned out to hold.
struct SignalFormat {
  std::string format = "raw";  // "raw", or the container: "wav", "wavex", "rf64", "aiff", "flac", ...
  int64_t bytes = -1;          // file size; -1 when not a regular file
  int64_t samples = -1;        // samples in the file; -1 while not known (a pipe)
};

// Where a reader's next sample lies in a regular file that holds the
// samples from there on as headerless 16-bit values in the host's own
// byte order, so that they can be read where they lie.
struct SamplesInPlace {
  int fd = -1;
  int64_t offset = 0;   // byte offset of the next sample
  int64_t samples = 0;  // whole samples from there to the end of the file
};

// An input's length in samples: exact, or (a pipe read up to a limit, a
// device) a lower bound.
struct SignalLength {
  int64_t samples = 0;
  bool exact = true;
};

class SampleReader {
 public:
  virtual ~SampleReader() = default;

  // Up to `count` samples into dst; returns the number of whole samples
  // read, fewer than asked meaning the end of the input. A read error (not
  // a plain end) throws RunFailure with read_error_text(), so that an I/O
  // error is never taken for the end of the data.
  virtual int read(int16_t* dst, int count) = 0;

  // Steps over up to `count` samples without handing them out; returns the
  // number stepped over (also the way to drop a signal's first samples).
  // Fails as read() does.
  virtual int skip(int count) = 0;

  // read() without the copy where the reader holds the samples side by
  // side: up to `count` samples, returned in `got`, at the pointer
  // returned, which stays valid until the next call on this reader. A
  // reader that cannot hand out its own samples reads them into `scratch`
  // (room for `count`) and returns it. Fails as read() does.
  virtual const int16_t* read_view(int count, int& got, int16_t* scratch) {
    got = read(scratch, count);
    return scratch;
  }

  // Whether the samples from the next one on can be read in place, and
  // where (`where` set only then). The reader itself does not move.
  virtual bool in_place(SamplesInPlace& where) {
    (void)where;
    return false;
  }

  // The whole length of the input. A pipe is read on to its end, but no
  // further than `limit` samples in all (the length is then a lower bound);
  // a device is not read on: its length is what has been read so far, as a
  // lower bound.
  virtual SignalLength length(int64_t limit) = 0;

  virtual const SignalFormat& format() const = 0;
};

// A reader of headerless PCM on `file` from its current position, for a VAD
// or mask file: one that starts with the signature of a container is
// refused with RunFailure (its header would be read as values). The file
// must outlive the reader.
std::unique_ptr<SampleReader> open_pcm_reader(const NamedFile& file, FileRole role);

// The bound on a pipe's audio file held in memory to be decoded (256 MiB;
// --pipe-memory changes it).
constexpr int64_t kPipeMemoryBytes = int64_t{256} << 20;

// The sampling frequency in the header of `file` when it is a regular file
// the signal reader would take for an audio file (the signature of a
// container in its first bytes, and a header libsndfile opens); 0 for
// anything else (headerless PCM, a pipe). The file's read position does not
// move. What the reader then refuses is its business: this only tells a
// client which rate to ask it for.
int audio_header_rate(const NamedFile& file);

// A reader of a signal input (-i, -o): looks at the first bytes and picks
// the kind. Through a pipe, the containers that stream (WAV, RF64, AIFF and
// AU) are decoded as they arrive, in a constant memory; any other container
// is held whole in memory, up to `pipe_memory_bytes`, and refused beyond
// it. An audio file must hold mono 16-bit PCM at `sampling_frequency`;
// anything else, and what is not a signal (a known format libsndfile cannot
// read, bare GSM frames, text), throws RunFailure with a one-line message
// naming the file and what it holds. The file must outlive the reader.
// `rate_origin` names where the rate came from in that message ("the
// reference's 16000 Hz"); empty: "-r 16000".
std::unique_ptr<SampleReader> open_signal_reader(const NamedFile& file, FileRole role,
                                                 int sampling_frequency,
                                                 int64_t pipe_memory_bytes = kPipeMemoryBytes,
                                                 const std::string& rate_origin = "");

}  // namespace tarvik
