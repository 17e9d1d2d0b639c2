#include "files/pcm_reader.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "files/run_failure.h"

namespace tarvik {

namespace {

#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
// Sample i of a little-endian byte run, assembled explicitly so that the
// files read the same on a big-endian host.
inline int16_t sample_at(const unsigned char* bytes, size_t i) {
  const unsigned value = bytes[2 * i] | (static_cast<unsigned>(bytes[2 * i + 1]) << 8);
  return static_cast<int16_t>(value >= 0x8000u ? static_cast<int>(value) - 0x10000
                                               : static_cast<int>(value));
}
#endif

class PcmReader final : public SampleReader {
 public:
  // Bytes of a regular file taken per read call.
  static constexpr size_t kBlockBytes = 64 * 1024;

  PcmReader(const NamedFile& file, FileRole role, Bytes ahead, bool ahead_ends)
      : file_(file.get()), name_(file.name), role_(role), bytes_(std::move(ahead)) {
    struct stat info;
    const int fd = fileno(file_);
    const bool known = fstat(fd, &info) == 0;
    whole_blocks_ = known && S_ISREG(info.st_mode);
    fifo_ = known && S_ISFIFO(info.st_mode);
    if (whole_blocks_) {
      format_.bytes = static_cast<int64_t>(info.st_size);
      format_.samples = static_cast<int64_t>(info.st_size / 2);
    }
    end_ = bytes_.size();
    ended_ = ahead_ends;
    // Room for a block behind the unread tail of the last one.
    if (bytes_.size() < kBlockBytes + 2 * 4096) bytes_.resize(kBlockBytes + 2 * 4096);
  }

  int read(int16_t* dst, int count) override {
    const int whole = take(count);
    const unsigned char* bytes = bytes_.data() + begin_;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The host's own layout: the bytes are the samples.
    std::memcpy(dst, bytes, 2 * static_cast<size_t>(whole));
#else
    for (int i = 0; i < whole; ++i) dst[i] = sample_at(bytes, static_cast<size_t>(i));
#endif
    begin_ += 2 * static_cast<size_t>(whole);
    return whole;
  }

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The bytes are the samples: handed out where they lie (begin_ is always
  // even, so they are aligned as samples).
  const int16_t* read_view(int count, int& got, int16_t*) override {
    got = take(count);
    const unsigned char* bytes = bytes_.data() + begin_;
    begin_ += 2 * static_cast<size_t>(got);
    return reinterpret_cast<const int16_t*>(bytes);
  }

  // A regular file's samples beyond those taken into the block. A file
  // whose size says nothing of what it holds (a /proc file gives 0) is
  // read as a stream.
  bool in_place(SamplesInPlace& where) override {
    if (!whole_blocks_ || format_.bytes <= 0) return false;
    const off_t position = ftello(file_);
    struct stat info;
    const int fd = fileno(file_);
    if (position < 0 || fstat(fd, &info) != 0) return false;
    const int64_t next = static_cast<int64_t>(position) - static_cast<int64_t>(end_ - begin_);
    if (next < 0 || static_cast<int64_t>(info.st_size) < next) return false;
    where.fd = fd;
    where.offset = next;
    where.samples = (static_cast<int64_t>(info.st_size) - next) / 2;
    return true;
  }
#endif

  int skip(int count) override {
    const int whole = take(count);
    begin_ += 2 * static_cast<size_t>(whole);
    return whole;
  }

  SignalLength length(int64_t limit) override {
    if (format_.samples >= 0) return {format_.samples, true};
    // A pipe is read on to its end, or to `limit` samples delivered in all.
    while (fifo_ && !at_end_ && delivered_ < limit) {
      skip(static_cast<int>(std::min<int64_t>(4096, limit - delivered_)));
    }
    return {delivered_, at_end_};
  }

  const SignalFormat& format() const override { return format_; }

 private:
  // Makes up to `count` samples available; returns how many are.
  int take(int count) {
    if (count <= 0) return 0;
    const size_t have = fill(2 * static_cast<size_t>(count));
    const int whole = have / 2 < static_cast<size_t>(count) ? static_cast<int>(have / 2) : count;
    if (whole < count) at_end_ = true;
    delivered_ += whole;
    return whole;
  }

  // Makes at least `want` bytes available unless the file ends first;
  // returns the number available.
  size_t fill(size_t want) {
    while (end_ - begin_ < want && !ended_) {
      // Move the unread tail to the front, then read behind it.
      const size_t kept = end_ - begin_;
      std::memmove(bytes_.data(), bytes_.data() + begin_, kept);
      begin_ = 0;
      end_ = kept;
      // Whole blocks from a regular file, which the stream hands over
      // without copying them through its own buffer; from anything else
      // only what is asked for.
      const size_t ask = whole_blocks_ ? kBlockBytes : want - end_;
      if (bytes_.size() < end_ + ask) bytes_.resize(end_ + ask);
      const size_t got = std::fread(bytes_.data() + end_, 1, ask, file_);
      end_ += got;
      if (got < ask) {
        if (std::ferror(file_)) throw RunFailure(read_error_text(role_, name_));
        ended_ = true;
      }
    }
    return end_ - begin_;
  }

  std::FILE* file_;
  std::string name_;
  FileRole role_;
  bool whole_blocks_ = false;
  bool fifo_ = false;
  SignalFormat format_;
  Bytes bytes_;
  size_t begin_ = 0;  // first unread byte of bytes_
  size_t end_ = 0;    // end of the bytes read
  bool ended_ = false;
  bool at_end_ = false;    // a read came up short
  int64_t delivered_ = 0;  // samples handed out or stepped over
};

}  // namespace

std::unique_ptr<SampleReader> make_pcm_reader(const NamedFile& file, FileRole role, Bytes ahead,
                                              bool ahead_ends) {
  return std::make_unique<PcmReader>(file, role, std::move(ahead), ahead_ends);
}

}  // namespace tarvik
