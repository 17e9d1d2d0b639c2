#include "run/progress_line.h"

#include <cstring>

namespace tarvik {

void ProgressLine::frame_read(int64_t frame_number) {
  char* const end = text_ + sizeof text_ - 1;  // the '\r'
  if (!(shown_ >= 0 && frame_number == shown_ + 1 && count_on())) format(frame_number);
  shown_ = frame_number;
  // The console belongs to this thread while the frames are read.
#if defined(__GLIBC__)
  fwrite_unlocked(start_, 1, static_cast<size_t>(end + 1 - start_), console_);
#else
  std::fwrite(start_, 1, static_cast<size_t>(end + 1 - start_), console_);
#endif
}

bool ProgressLine::count_on() {
  // One more on the digits shown: nines become zeros up to the first other
  // digit, which goes up by one, or a space of the six columns, which
  // becomes a one. A number that outgrows its columns is formatted anew.
  char* p = text_ + sizeof text_ - 2;
  while (*p == '9') *p-- = '0';
  if (*p >= '0' && *p <= '8') {
    ++*p;
    return true;
  }
  if (*p == ' ') {
    *p = '1';
    return true;
  }
  return false;
}

void ProgressLine::format(int64_t frame_number) {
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
  start_ = p;
}

}  // namespace tarvik
