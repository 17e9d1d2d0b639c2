// The length an audio file's header claims for its sound data, read from
// the header itself. libsndfile bounds the length it reports by the bytes
// the file holds, silently: a header written with a placeholder size by a
// recorder that never came back to it, or cut off by a copy, looks like a
// whole file. Comparing the claim with what is decoded tells the two apart.
#pragma once

#include <cstdint>

namespace tarvik {

// What the header of a regular audio file claims for its sound data, and
// what the file has room for.
struct HeaderLength {
  // Sample frames the header claims; -1 when not read.
  int64_t claimed = -1;
  // Whole frames between the start of the sound data and the end of the
  // file.
  int64_t room = -1;
  // Byte offset of the sound data, where read.
  int64_t start = -1;
  // The sound data of a RIFF, RF64 or BW64 file: little-endian samples.
  bool little_endian = false;
};

// The claim of the header of the regular file on `fd`:
//   - WAV, WAV extensible (RIFF, RIFX): the "data" chunk's size over the
//     frame's bytes (the channels' whole bytes of a PCM, float, A-law or
//     mu-law frame, the "fmt " chunk's block size otherwise);
//   - RF64, BW64: the 64-bit data size of the "ds64" chunk, whatever the
//     "data" chunk's own size holds (the placeholder 0xFFFFFFFF);
//   - AIFF, AIFF-C: the larger of the COMM chunk's frame count and the SSND
//     chunk's size (less its offset and block-size fields) over the frame's
//     bytes; the room ends with the SSND chunk where it fits in the file;
//   - AU: the header's data size over the frame's bytes, unless "unknown";
//   - Wave64: the "data" chunk's 64-bit size, less its 24-byte head, over
//     the frame's bytes, as for WAV;
//   - CAF: the "data" chunk's size, less its 4-byte edit count, over the
//     bytes per packet of linear PCM's "desc" chunk, unless -1 (to the end
//     of the file).
// Nothing (-1) for any other file, or a header that cannot be walked as far
// as the sound data (the decoder has its own word for those). The file's
// read position does not move.
HeaderLength header_length(int fd);

}  // namespace tarvik
