// printf into a std::string of the exact length, for the engine's and the
// files layer's messages.
#pragma once

#include <cstdio>
#include <string>

namespace tarvik {

template <typename... Args>
std::string format_text(const char* format, Args... args) {
  const int size = std::snprintf(nullptr, 0, format, args...);
  std::string text(static_cast<size_t>(size), '\0');
  std::snprintf(&text[0], text.size() + 1, format, args...);
  return text;
}

}  // namespace tarvik
