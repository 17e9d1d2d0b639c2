// Reading a whole number from a word, strictly: the one rule for the words
// of every option that takes a count or a size (--threads, --pipe-memory,
// --delay, tarvik-batch's -j and --shard).
#pragma once

#include <cstdint>
#include <string>

namespace tarvik {

// Reads `word` into `value`: an optional '+' or '-' where `sign_allowed`,
// then one or more decimal digits and nothing else (no blank, no point, no
// exponent). False, with `value` untouched, for any other word and for a
// magnitude above `limit` (at most 10^17, which keeps the reading from
// overflowing).
inline bool read_whole_number(const std::string& word, bool sign_allowed, int64_t limit,
                              int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (sign_allowed && i < word.size() && (word[i] == '+' || word[i] == '-')) {
    negative = word[i] == '-';
    ++i;
  }
  if (i == word.size()) return false;
  int64_t magnitude = 0;
  for (; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return false;
    magnitude = magnitude * 10 + (word[i] - '0');
    if (magnitude > limit) return false;
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace tarvik
