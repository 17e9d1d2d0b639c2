#include "batch/pair_options.h"

#include <cctype>
#include <cstring>

namespace tarvik {
namespace batch {

namespace {

constexpr int16_t kMaxLength = 4096;
constexpr int32_t kMinWorstCase = 20;
constexpr int32_t kMaxWorstCase = 200;

// A length option (-f, -l): its 16-bit value, clamped to 4096.
int16_t length_value(const std::string& word) {
  const int16_t value = low_16_bits(option_to_int32(word.c_str()));
  return value > kMaxLength ? kMaxLength : value;
}

}  // namespace

int32_t option_to_int32(const char* word) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(word);
  while (std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10u + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

int16_t low_16_bits(int32_t value) {
  const uint32_t low = static_cast<uint32_t>(value) & 0xFFFFu;
  return static_cast<int16_t>(low >= 0x8000u ? static_cast<int32_t>(low) - 0x10000
                                             : static_cast<int32_t>(low));
}

std::string path_under(const std::string& directory, const std::string& name) {
  if (directory.empty() || name.empty() || name[0] == '/') return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::strchr(" \t\r\n", text[i]) != nullptr) ++i;
    const size_t start = i;
    while (i < text.size() && std::strchr(" \t\r\n", text[i]) == nullptr) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string read_pair_options(const std::vector<std::string>& words, PairOptions& o,
                              const std::string& file_directory) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& option = words[i];
    if (option.size() < 2 || option[0] != '-' || option[1] == '-') {
      return "not a tarvik option: " + option;
    }
    const char letter = option[1];
    if (letter == 'm') {
      o.condensed = true;
      o.words.push_back(option);
      continue;
    }
    if (std::strchr("rvsflkbcw", letter) == nullptr) {
      if (std::strchr("iot", letter) != nullptr) {
        return "-" + std::string(1, letter) + " is the batch's to give, not an option of a pair";
      }
      return "unknown option " + option;
    }
    if (i + 1 >= words.size()) return option + " needs a value";
    const std::string& word = words[++i];
    o.words.push_back(option);
    o.words.push_back(std::strchr("vs", letter) ? path_under(file_directory, word) : word);
    switch (letter) {
      case 'r': o.rate_word = word; break;
      case 'v':
        if (word.empty()) return "-v needs a file name";
        o.vad_file = path_under(file_directory, word);
        o.vad_given = true;
        o.steps.push_back({'v', o.vad_file});
        break;
      case 's':
        o.mask_file = path_under(file_directory, word);
        o.mask_given = true;
        o.steps.push_back({'s', o.mask_file});
        break;
      case 'f':
        o.frame_length = length_value(word);
        o.frame_length_word = word;
        break;
      case 'l':
        o.window_length = length_value(word);
        o.window_length_word = word;
        break;
      case 'k': {
        const int32_t set = option_to_int32(word.c_str());
        // Taken as unsigned, so a negative value is out of range too.
        if (static_cast<uint32_t>(set) >= 6u) {
          o.steps.push_back({'k', word});
        } else {
          o.band_set = set;
        }
        break;
      }
      case 'b':
        o.first_band = low_16_bits(option_to_int32(word.c_str()));
        o.first_band_word = word;
        break;
      case 'c': o.last_band = low_16_bits(option_to_int32(word.c_str())); break;
      case 'w': {
        const int32_t length = option_to_int32(word.c_str());
        o.worst_case_length =
            length > kMaxWorstCase ? kMaxWorstCase : length < kMinWorstCase ? kMinWorstCase : length;
        break;
      }
      default: break;
    }
  }
  return "";
}

}  // namespace batch
}  // namespace tarvik
