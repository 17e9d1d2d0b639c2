// The two virtual files libsndfile reads a pipe's audio file through: the
// whole file held in memory (any container), or the pipe decoded as it
// arrives (the containers that stream, see Signature::streams). Each is a
// plain record with the five calls of SF_VIRTUAL_IO.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "files/read_bytes.h"

namespace tarvik {

// A pipe's audio file, held whole for libsndfile's virtual file calls, in
// chunks of 1 MiB: a store that grew by reallocation would hold the old
// copy beside the new one each time it grew, twice the bound at the peak.
struct MemoryFile {
  static constexpr size_t kChunkBytes = size_t{1} << 20;
  std::vector<Bytes> chunks;
  sf_count_t size = 0;
  sf_count_t position = 0;

  // Appends bytes after those held.
  void append(const unsigned char* bytes, size_t count);
  // All the bytes in one piece (the chunks are given up).
  Bytes whole();

  static SF_VIRTUAL_IO calls();
  static sf_count_t get_length(void* user);
  static sf_count_t seek(sf_count_t offset, int whence, void* user);
  static sf_count_t read(void* dst, sf_count_t count, void* user);
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* user);
};

// A pipe's audio file decoded as it arrives, for the containers whose
// data chunk may come last (WAV, RF64, AIFF, AU): libsndfile reads the
// header, seeks about in it, and then reads the samples in order. The bytes
// are kept from a little before the read position on (and the first
// kHeadBytes whole, where the header is); older ones are let go, so that
// the memory held stays the same however long the pipe. A seek beyond what
// has arrived is refused rather than read up to: libsndfile then takes the
// header as it stands (a seek past the data, to look for chunks after it,
// is the only one of that kind).
struct PipeStream {
  static constexpr int64_t kHeadBytes = 1 << 20;
  static constexpr int64_t kBehindBytes = 256 * 1024;
  static constexpr size_t kReadBytes = 64 * 1024;

  std::FILE* file = nullptr;
  Bytes kept;  // bytes [base, received)
  int64_t base = 0;
  int64_t received = 0;
  int64_t position = 0;
  bool at_end = false;
  bool failed = false;  // a read error of the pipe

  // Reads on until `upto` bytes have arrived, or the end.
  void fill(int64_t upto);
  // Lets go of what lies well behind the read position (never the head).
  void compact();

  static SF_VIRTUAL_IO calls();
  // A pipe that ended within its first block has its length, as a file
  // does; a longer one's is not known: a length beyond any pipe, so that
  // libsndfile trusts the header's sizes and reads until the data ends.
  static sf_count_t get_length(void* user);
  static sf_count_t seek(sf_count_t offset, int whence, void* user);
  static sf_count_t read(void* dst, sf_count_t count, void* user);
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* user);
};

}  // namespace tarvik
