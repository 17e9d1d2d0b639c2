// Block reads of headerless signed 16-bit little-endian samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "run/run_settings.h"

namespace tarvik {

// Reads up to `count` samples from `source` into dst and returns the number
// of whole samples read; fewer than asked means the end of the file. A read
// that fails with an error (not a plain end of file) throws RunFailure with
// "Error reading <role> file: <name> !!\n", so that an I/O error is never
// taken for the end of the data.
int read_pcm16(const NamedFile& source, const char* role, int16_t* dst, int count);

// A front-to-back reader of one file that takes the bytes in large blocks
// and hands out samples from them: the frame loop's reads, converted only
// where the run uses them. From a regular file it reads kBlockBytes at a
// time; from anything else (a pipe, a terminal) only as many bytes as each
// call asks for, so that it never waits for data the run does not need yet.
// Starts at the file's current position; a short count and a read error
// mean what they mean for read_pcm16.
class Pcm16Reader {
 public:
  static constexpr size_t kBlockBytes = 64 * 1024;

  Pcm16Reader(const NamedFile& source, const char* role);

  // Whether the reader takes `source` in whole blocks (a regular file).
  bool whole_blocks() const { return whole_blocks_; }

  // Up to `count` samples into dst; returns the number of whole samples.
  int read(int16_t* dst, int count);
  // Steps over up to `count` samples without converting or copying them;
  // returns the number of whole samples stepped over.
  int skip(int count);

 private:
  // Makes at least `want` bytes available unless the file ends first;
  // returns the number available.
  size_t fill(size_t want);

  const NamedFile& source_;
  const char* role_;
  bool whole_blocks_;
  std::vector<unsigned char> bytes_;
  size_t begin_ = 0;  // first unread byte of bytes_
  size_t end_ = 0;    // end of the bytes read
  bool ended_ = false;
};

}  // namespace tarvik
