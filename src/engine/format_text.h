// printf into a std::string of the exact length: the one such helper, for
// the messages and texts of every layer (an invalid format gives an empty
// string); and a count with its thousands grouped, as messages write one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvik {

template <typename... Args>
std::string format_text(const char* format, Args... args) {
  const int size = std::snprintf(nullptr, 0, format, args...);
  if (size <= 0) return std::string();
  std::string text(static_cast<size_t>(size), '\0');
  std::snprintf(&text[0], text.size() + 1, format, args...);
  return text;
}

// 80640 -> "80,640", as the messages about sample counts write them.
inline std::string grouped(int64_t value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > (digits[0] == '-' ? 1 : 0); at -= 3) {
    digits.insert(static_cast<size_t>(at), ",");
  }
  return digits;
}

}  // namespace tarvik
