// The clock reading of a duration, as the batch's progress line shows the
// time left.
#pragma once

#include <cstdio>
#include <string>

namespace tarvik {
namespace batch {

// `seconds` rounded to the nearest second, as "2:03" under an hour and
// "1:02:03" from an hour on; "0:00" for a duration that is not positive or
// not below 10^9 s (a rate still unknown gives no estimate worth showing).
inline std::string clock_text(double seconds) {
  const long total = seconds > 0 && seconds < 1e9 ? static_cast<long>(seconds + 0.5) : 0;
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

}  // namespace batch
}  // namespace tarvik
