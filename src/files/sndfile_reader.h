// The reader of an audio file with a header (WAV, WAV extensible, RF64,
// AIFF, FLAC, ...), decoded by libsndfile in large blocks. A regular file
// is decoded from its own descriptor; a pipe is decoded as it arrives (the
// containers that stream) or read whole into memory up to a bound and
// decoded from there (the others). The file must hold mono 16-bit PCM at
// the run's sampling frequency.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "files/input_kind.h"
#include "files/read_bytes.h"
#include "files/run_failure.h"
#include "files/run_files.h"
#include "files/sample_reader.h"

namespace tarvik {

// What opening an input as audio gave.
struct AudioOpening {
  // The reader; null when libsndfile did not recognise the container (a
  // signature by chance, in headerless PCM).
  std::unique_ptr<SampleReader> reader;
  // Without a reader: the input is headerless PCM, whose first bytes,
  // already taken from a pipe, are these (served first), and all of it
  // when `pcm_ends`. A regular file is back at its start.
  Bytes pcm_ahead;
  bool pcm_ends = false;
};

// Opens `file`, whose first bytes `ahead` (look_ahead() of kLookBytes)
// carry `signature` of a container libsndfile opens. Throws RunFailure
// with a one-line message naming the file and what it holds when it is not
// mono 16-bit PCM at `sampling_frequency`, cannot be decoded, or (a pipe
// held whole in memory) holds more than `pipe_memory_bytes`. The rate is
// named as `rate_origin` in the message ("the reference's 16000 Hz"; empty:
// "-r 16000").
AudioOpening open_audio_reader(const NamedFile& file, FileRole role, int sampling_frequency,
                               int64_t pipe_memory_bytes, LookAhead ahead,
                               const Signature& signature, const std::string& rate_origin = "");

// The sampling frequency in the header of the regular file `name` as
// libsndfile opens it; 0 when it does not.
int audio_file_rate(const std::string& name);

}  // namespace tarvik
