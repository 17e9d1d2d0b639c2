#include "run/pcm16_input.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>


#include "run/run_failure.h"

namespace tarvik {

namespace {

// Sample i of a little-endian byte run, assembled explicitly so that the
// files read the same on any host.
inline int16_t sample_at(const unsigned char* bytes, int i) {
  const unsigned value = bytes[2 * i] | (static_cast<unsigned>(bytes[2 * i + 1]) << 8);
  return static_cast<int16_t>(value >= 0x8000u ? static_cast<int>(value) - 0x10000
                                               : static_cast<int>(value));
}

bool regular_file(const NamedFile& file) {
  struct stat info;
  return fstat(fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode);
}

[[noreturn]] void read_failure(const NamedFile& source, const char* role) {
  throw RunFailure(std::string("Error reading ") + role + " file: " + source.name + " !!\n");
}

}  // namespace

int read_pcm16(const NamedFile& source, const char* role, int16_t* dst, int count) {
  if (count <= 0) return 0;
  std::array<unsigned char, 2 * 4096> bytes;
  int done = 0;
  while (done < count) {
    const int chunk = count - done < 4096 ? count - done : 4096;
    const size_t got = std::fread(bytes.data(), 1, 2 * static_cast<size_t>(chunk), source.get());
    const int whole = static_cast<int>(got / 2);
    for (int i = 0; i < whole; ++i) dst[done + i] = sample_at(bytes.data(), i);
    done += whole;
    if (got < 2 * static_cast<size_t>(chunk)) {
      if (std::ferror(source.get())) read_failure(source, role);
      break;
    }
  }
  return done;
}

Pcm16Reader::Pcm16Reader(const NamedFile& source, const char* role)
    : source_(source), role_(role), whole_blocks_(regular_file(source)) {
  // Room for a block behind the unread tail of the last one (less than
  // one frame, at most 4096 samples).
  bytes_.resize(kBlockBytes + 2 * 4096);
}

size_t Pcm16Reader::fill(size_t want) {
  if (end_ - begin_ >= want || ended_) return end_ - begin_;
  // Move the unread tail to the front, then read behind it.
  const size_t kept = end_ - begin_;
  std::memmove(bytes_.data(), bytes_.data() + begin_, kept);
  begin_ = 0;
  end_ = kept;
  if (bytes_.size() < want) bytes_.resize(want);
  // Whole blocks of kBlockBytes, which the stream hands over without
  // copying them through its own buffer.
  const size_t ask = whole_blocks_ ? kBlockBytes : want - end_;
  const size_t got = std::fread(bytes_.data() + end_, 1, ask, source_.get());
  end_ += got;
  if (got < ask) {
    if (std::ferror(source_.get())) read_failure(source_, role_);
    ended_ = true;
  }
  return end_ - begin_;
}

int Pcm16Reader::read(int16_t* dst, int count) {
  if (count <= 0) return 0;
  const size_t have = fill(2 * static_cast<size_t>(count));
  const int whole = have / 2 < static_cast<size_t>(count) ? static_cast<int>(have / 2) : count;
  const unsigned char* bytes = bytes_.data() + begin_;
  for (int i = 0; i < whole; ++i) dst[i] = sample_at(bytes, i);
  begin_ += 2 * static_cast<size_t>(whole);
  return whole;
}

int Pcm16Reader::skip(int count) {
  if (count <= 0) return 0;
  const size_t have = fill(2 * static_cast<size_t>(count));
  const int whole = have / 2 < static_cast<size_t>(count) ? static_cast<int>(have / 2) : count;
  begin_ += 2 * static_cast<size_t>(whole);
  return whole;
}

}  // namespace tarvik
