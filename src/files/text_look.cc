#include "files/text_look.h"

#include <cstdint>

namespace tarvik {
namespace {

// The length of the UTF-8 sequence of two to four bytes at bytes[i], or 0.
size_t utf8_length(const unsigned char* bytes, size_t size, size_t i) {
  const unsigned char c = bytes[i];
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > size) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((bytes[i + k] & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Printable text: ASCII graphic characters, blanks, tabs and line ends, and
// UTF-8 sequences, with at least one line end. A sequence cut at the end of
// a full look-ahead is text too.
bool printable_lines(const unsigned char* bytes, size_t size, size_t look_bytes) {
  bool line_end = false;
  for (size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    if ((c >= 0x20 && c < 0x7F) || (c >= 0x09 && c <= 0x0D)) {
      line_end = line_end || c == '\n' || c == '\r';
      ++i;
    } else if (const size_t n = utf8_length(bytes, size, i)) {
      i += n;
    } else {
      return line_end && size - i < 4 && c >= 0xC2 && size == look_bytes;
    }
  }
  return line_end;
}

// Whether the whole little-endian 16-bit samples of the bytes take three
// values or more.
bool three_sample_values(const unsigned char* bytes, size_t size) {
  const auto sample = [bytes](size_t k) {
    return static_cast<uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  };
  const size_t samples = size / 2;
  if (samples == 0) return false;
  const uint16_t first = sample(0);
  bool have_second = false;
  uint16_t second = 0;
  for (size_t k = 1; k < samples; ++k) {
    const uint16_t v = sample(k);
    if (v == first || (have_second && v == second)) continue;
    if (have_second) return true;
    second = v;
    have_second = true;
  }
  return false;
}

}  // namespace

bool looks_like_text(const unsigned char* bytes, size_t size, size_t look_bytes) {
  return size >= kTextLeastBytes && printable_lines(bytes, size, look_bytes) &&
         three_sample_values(bytes, size);
}

}  // namespace tarvik
