#include "files/header_length.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarvik {

namespace {

// Reads exactly `count` bytes at `offset`; false when the file ends first.
bool read_at(int fd, int64_t offset, unsigned char* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = pread(fd, out + done, count - done, static_cast<off_t>(offset) +
                                                                static_cast<off_t>(done));
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

uint32_t le32(const unsigned char* b) {
  return b[0] | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}
uint32_t be32(const unsigned char* b) {
  return b[3] | (static_cast<uint32_t>(b[2]) << 8) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[0]) << 24);
}
uint16_t le16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
uint16_t be16(const unsigned char* b) { return static_cast<uint16_t>(b[1] | (b[0] << 8)); }
uint64_t le64(const unsigned char* b) {
  return le32(b) | (static_cast<uint64_t>(le32(b + 4)) << 32);
}
uint64_t be64(const unsigned char* b) {
  return (static_cast<uint64_t>(be32(b)) << 32) | be32(b + 4);
}

// Chunks looked at before the sound data is given up on: a header is a
// handful of them, and a damaged one could otherwise be walked at length.
constexpr int kMostChunks = 4096;

// Frames in `bytes` of sound data; -1 for a frame size of 0.
int64_t frames_of(uint64_t bytes, unsigned frame_bytes) {
  if (frame_bytes == 0) return -1;
  return static_cast<int64_t>(std::min<uint64_t>(bytes / frame_bytes, INT64_MAX));
}

// The claim of `bytes` of sound data from `start` on, in a file of
// `file_size` bytes.
HeaderLength length_of(uint64_t bytes, int64_t start, int64_t file_size, unsigned frame_bytes) {
  HeaderLength length;
  if (frame_bytes == 0) return length;
  length.claimed = frames_of(bytes, frame_bytes);
  length.room = start < file_size ? (file_size - start) / frame_bytes : 0;
  length.start = start;
  return length;
}

// The bytes of a sample frame by a WAVE format block of `size` bytes (as
// in the "fmt " chunks of RIFF and Wave64): the decoder takes a frame of
// PCM, float, A-law or mu-law samples as the channels' whole bytes,
// whatever the block size says; other codings by their block size.
// 0 where the block is too short to tell.
template <typename U16>
unsigned wave_frame_bytes(const unsigned char* fmt, uint64_t size, U16 u16) {
  if (size < 14) return 0;
  const unsigned tag = u16(fmt);
  const bool linear = tag == 1 || tag == 3 || tag == 6 || tag == 7 || tag == 0xFFFE;
  if (linear && size >= 16) return u16(fmt + 2) * ((u16(fmt + 14) + 7u) / 8u);
  return u16(fmt + 12);  // the block size
}

// RIFF, RIFX, RF64 and BW64: chunks of a 4-byte name and a 4-byte size,
// padded to an even length, after the 12-byte "RIFF" size "WAVE" head.
// An RF64 or BW64 file keeps its sizes in 64 bits in the "ds64" chunk, and
// the decoder takes the data size from there whatever the 32-bit field of
// the "data" chunk holds (0xFFFFFFFF by the format, anything after damage).
HeaderLength wav_claim(int fd, int64_t file_size, bool big_endian, bool sizes_in_ds64) {
  auto u32 = [big_endian](const unsigned char* b) { return big_endian ? be32(b) : le32(b); };
  auto u16 = [big_endian](const unsigned char* b) { return big_endian ? be16(b) : le16(b); };
  unsigned frame_bytes = 0;
  uint64_t ds64_data = 0;
  bool have_ds64 = false;
  int64_t at = 12;
  for (int n = 0; n < kMostChunks; ++n) {
    unsigned char head[8];
    if (!read_at(fd, at, head, sizeof head)) return {};
    const uint32_t size = u32(head + 4);
    if (std::memcmp(head, "data", 4) == 0) {
      const uint64_t bytes = sizes_in_ds64 && have_ds64 ? ds64_data : size;
      HeaderLength length = length_of(bytes, at + 8, file_size, frame_bytes);
      length.little_endian = !big_endian;
      return length;
    }
    if (std::memcmp(head, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (size < 14 || !read_at(fd, at + 8, fmt, size < 16 ? 14 : 16)) return {};
      frame_bytes = wave_frame_bytes(fmt, size, u16);
    } else if (std::memcmp(head, "ds64", 4) == 0) {
      unsigned char ds64[16];
      if (size < sizeof ds64 || !read_at(fd, at + 8, ds64, sizeof ds64)) return {};
      ds64_data = le64(ds64 + 8);
      have_ds64 = true;
    }
    at += 8 + static_cast<int64_t>(size) + (size & 1);
  }
  return {};
}

// FORM "AIFF" or "AIFC": big-endian chunks padded to an even length.
HeaderLength aiff_claim(int fd, int64_t file_size) {
  unsigned frame_bytes = 0;
  int64_t comm_frames = -1;
  int64_t at = 12;
  for (int n = 0; n < kMostChunks; ++n) {
    unsigned char head[8];
    if (!read_at(fd, at, head, sizeof head)) return {};
    const uint32_t size = be32(head + 4);
    if (std::memcmp(head, "COMM", 4) == 0) {
      unsigned char comm[8];
      if (size < sizeof comm || !read_at(fd, at + 8, comm, sizeof comm)) return {};
      const unsigned channels = be16(comm);
      const unsigned bits = be16(comm + 6);
      comm_frames = be32(comm + 2);
      frame_bytes = channels * ((bits + 7) / 8);
    } else if (std::memcmp(head, "SSND", 4) == 0) {
      // The chunk's first 8 bytes are its offset and block-size fields.
      if (comm_frames < 0 || size < 8) return {};
      unsigned char fields[4];
      if (!read_at(fd, at + 8, fields, sizeof fields)) return {};
      const uint32_t offset = be32(fields);
      const uint64_t bytes = size - 8u >= offset ? size - 8u - offset : 0;
      HeaderLength length = length_of(bytes, at + 16 + offset, file_size, frame_bytes);
      // The decoder reads the SSND chunk's samples, as many as the file
      // holds: the bytes after a chunk that fits are other chunks.
      length.room = std::min(length.room, length.claimed);
      length.claimed = std::max(comm_frames, length.claimed);
      return length;
    }
    at += 8 + static_cast<int64_t>(size) + (size & 1);
  }
  return {};
}

// Sony Wave64: every name is a 16-byte GUID whose first four bytes are the
// RIFF name ("riff", "wave", "fmt ", "data"); a chunk's 64-bit size counts
// its own 24-byte head, and chunks start on 8-byte boundaries. The 40-byte
// head is the "riff" GUID, the file's size and the "wave" GUID.
constexpr unsigned char kW64Riff[16] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11,
                                        0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
// The tail shared by the GUIDs of "wave", "fmt " and "data".
constexpr unsigned char kW64Tail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1,
                                        0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

bool is_w64_name(const unsigned char* guid, const char* name) {
  return std::memcmp(guid, name, 4) == 0 && std::memcmp(guid + 4, kW64Tail, 12) == 0;
}

HeaderLength w64_claim(int fd, int64_t file_size) {
  unsigned frame_bytes = 0;
  int64_t at = 40;
  for (int n = 0; n < kMostChunks; ++n) {
    unsigned char head[24];
    if (!read_at(fd, at, head, sizeof head)) return {};
    const uint64_t size = le64(head + 16);
    if (size < sizeof head) return {};
    if (is_w64_name(head, "data")) {
      return length_of(size - sizeof head, at + 24, file_size, frame_bytes);
    }
    if (size > static_cast<uint64_t>(INT64_MAX - at)) return {};
    if (is_w64_name(head, "fmt ")) {
      unsigned char fmt[16];
      const uint64_t fmt_size = size - sizeof head;
      if (fmt_size < 14 || !read_at(fd, at + 24, fmt, fmt_size < 16 ? 14 : 16)) return {};
      frame_bytes = wave_frame_bytes(fmt, fmt_size, le16);
    }
    const int64_t next = at + static_cast<int64_t>(size);
    if (next > INT64_MAX - 7) return {};
    at = (next + 7) & ~int64_t{7};
  }
  return {};
}

// Core Audio Format: "caff", version and flags, then chunks of a 4-byte type
// and a big-endian 64-bit size that does not count the 12-byte head. The
// "desc" chunk gives linear PCM's bytes per packet of one frame; the "data"
// chunk's first 4 bytes are its edit count, and a size of -1 means the data
// runs to the file's end.
HeaderLength caf_claim(int fd, int64_t file_size) {
  unsigned frame_bytes = 0;
  int64_t at = 8;
  for (int n = 0; n < kMostChunks; ++n) {
    unsigned char head[12];
    if (!read_at(fd, at, head, sizeof head)) return {};
    const uint64_t size = be64(head + 4);
    if (std::memcmp(head, "data", 4) == 0) {
      if (size == UINT64_MAX || size < 4) return {};
      return length_of(size - 4, at + 16, file_size, frame_bytes);
    }
    if (size > static_cast<uint64_t>(INT64_MAX - at - 12)) return {};
    if (std::memcmp(head, "desc", 4) == 0) {
      // Rate (8 bytes), format, flags, bytes per packet, frames per packet.
      unsigned char desc[24];
      if (size < 32 || !read_at(fd, at + 12, desc, sizeof desc)) return {};
      const bool linear = std::memcmp(desc + 8, "lpcm", 4) == 0;
      frame_bytes = linear && be32(desc + 20) == 1 ? be32(desc + 16) : 0;
    }
    at += 12 + static_cast<int64_t>(size);
  }
  return {};
}

// ".snd": offset and size of the data, then the encoding and the rate and
// channels; a size of 0xFFFFFFFF is "unknown".
HeaderLength au_claim(int fd, int64_t file_size, bool big_endian) {
  unsigned char head[24];
  if (!read_at(fd, 0, head, sizeof head)) return {};
  auto u32 = [big_endian](const unsigned char* b) { return big_endian ? be32(b) : le32(b); };
  const uint32_t offset = u32(head + 4);
  const uint32_t size = u32(head + 8);
  const uint32_t encoding = u32(head + 12);
  const uint32_t channels = u32(head + 20);
  // Encoding 3 is 16-bit linear PCM, the only one read.
  if (size == 0xFFFFFFFFu || encoding != 3 || channels == 0 || channels > 0xFFFF) return {};
  return length_of(size, offset, file_size, 2 * channels);
}

}  // namespace

HeaderLength header_length(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
  const int64_t file_size = static_cast<int64_t>(info.st_size);
  unsigned char head[40];
  if (!read_at(fd, 0, head, 12)) return {};
  const bool sizes_in_ds64 = std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0;
  const bool riff = std::memcmp(head, "RIFF", 4) == 0 || sizes_in_ds64;
  if ((riff || std::memcmp(head, "RIFX", 4) == 0) && std::memcmp(head + 8, "WAVE", 4) == 0) {
    return wav_claim(fd, file_size, !riff, sizes_in_ds64);
  }
  if (std::memcmp(head, "FORM", 4) == 0 &&
      (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0)) {
    return aiff_claim(fd, file_size);
  }
  if (std::memcmp(head, "caff", 4) == 0) return caf_claim(fd, file_size);
  if (read_at(fd, 12, head + 12, sizeof head - 12) && std::memcmp(head, kW64Riff, 16) == 0 &&
      is_w64_name(head + 24, "wave")) {
    return w64_claim(fd, file_size);
  }
  if (std::memcmp(head, ".snd", 4) == 0) return au_claim(fd, file_size, true);
  if (std::memcmp(head, "dns.", 4) == 0) return au_claim(fd, file_size, false);
  return {};
}

}  // namespace tarvik
