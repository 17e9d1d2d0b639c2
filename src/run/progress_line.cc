#include "run/progress_line.h"

#include <cstring>

namespace tarvik {

void ProgressLine::frame_read(int64_t frame_number) {
  // Digits from the right, then the sign, then spaces up to six columns,
  // then the label; the '\r' stays at the end of the text.
  char* const end = text_ + sizeof text_ - 1;
  char* p = end;
  const bool negative = frame_number < 0;
  uint64_t magnitude =
      negative ? 0u - static_cast<uint64_t>(frame_number) : static_cast<uint64_t>(frame_number);
  do {
    *--p = static_cast<char>('0' + magnitude % 10u);
    magnitude /= 10u;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  while (end - p < 6) *--p = ' ';
  p -= 7;
  std::memcpy(p, " Frame:", 7);
  std::fwrite(p, 1, static_cast<size_t>(end + 1 - p), console_);
}

}  // namespace tarvik
