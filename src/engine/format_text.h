// printf into a std::string of the exact length: the one such helper, for
// the messages and texts of every layer (an invalid format gives an empty
// string).
#pragma once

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

}  // namespace tarvik
