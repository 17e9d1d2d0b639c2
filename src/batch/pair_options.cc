#include "batch/pair_options.h"

#include <cstring>

namespace tarvik {
namespace batch {

namespace {

// What is wrong with an option for a pair of the batch, or an empty string.
std::string wrong_for_a_pair(const OptionStep& step) {
  const std::string& option = step.option;
  if (step.usage == OptionStep::kNotAnOption || option[1] == '-') {
    return "not a tarvik option: " + option;
  }
  if (step.names_file && step.role != FileRole::kVad && step.role != FileRole::kMask) {
    return "-" + std::string(1, option[1]) + " is the batch's to give, not an option of a pair";
  }
  switch (step.usage) {
    case OptionStep::kUnknownOption: return "unknown option " + option;
    case OptionStep::kMissingWord: return option + " needs a value";
    case OptionStep::kEmptyName: return "-" + std::string(1, option[1]) + " needs a file name";
    default: return "";
  }
}

}  // namespace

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
  for (OptionStep& step : scan_options(words, o.asked)) {
    const std::string wrong = wrong_for_a_pair(step);
    if (!wrong.empty()) return wrong;
    if (step.kind == OptionStep::kOpen) step.word = path_under(file_directory, step.word);
    o.words.push_back(step.option);
    if (step.has_word) o.words.push_back(step.word);
    if (step.kind == OptionStep::kOpen || step.kind == OptionStep::kRefuse) {
      o.steps.push_back(std::move(step));
    }
  }
  return "";
}

}  // namespace batch
}  // namespace tarvik
