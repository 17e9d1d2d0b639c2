#include "batch/pair_options.h"

#include <cstdlib>
#include <cstring>

#include "engine/format_text.h"
#include "files/run_failure.h"

namespace tarvik {
namespace batch {

namespace {

// What is wrong with an option for a pair of the batch, or an empty string:
// the option table's batch policy, then what the scan met.
std::string wrong_for_a_pair(const OptionStep& step) {
  const std::string& option = step.option;
  const OptionRow* row =
      step.usage == OptionStep::kNotAnOption ? nullptr : find_option_row(option);
  if (row != nullptr && row->batch != BatchPolicy::kEveryPair) {
    return format_text(row->batch_refusal, option_name(*row).c_str());
  }
  if (row == nullptr && (step.usage == OptionStep::kNotAnOption || option[1] == '-')) {
    return "not a tarvik option: " + option;
  }
  switch (step.usage) {
    case OptionStep::kUnknownOption: return "unknown option " + option;
    case OptionStep::kMissingWord: return option + " needs a value";
    case OptionStep::kEmptyName: return option_name(*row) + " needs a file name";
    default: return "";
  }
}

// A refusal's text without its closing line ends and blanks.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A refusal's text with the option and its word in front, where it does
// not name them itself: a letter's ('f': "-f 5"), or a long option's
// ("--delay": "--delay x").
std::string naming(const std::string& option, const std::string& word, const std::string& text) {
  const std::string name = (option.size() > 1 ? option : "-" + option) + " " + word;
  const std::string line = trimmed(text);
  return line.find(name) == std::string::npos ? name + ": " + line : line;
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

std::string refused_setting(const PairOptions& o, const std::string& rate_word) {
  for (const OptionStep& step : o.steps) {
    if (step.kind == OptionStep::kRefuse) {
      const bool long_option = step.option[1] == '-';
      return naming(long_option ? step.option : step.option.substr(1, 1), step.word, step.text);
    }
    // A file every pair would fail to open: its open error, once.
    RunFiles files;
    try {
      carry_out(step, files);
    } catch (const RunFailure& failure) {
      return trimmed(failure.console_text());
    }
  }
  CommandLine asked = o.asked;
  asked.Fs = rate_word.empty() ? static_cast<float>(kSamplingFrequencies[0])
                               : static_cast<float>(std::strtod(rate_word.c_str(), nullptr));
  Settings settings = engine_settings(asked);
  settings.figures = kAllFigures;
  Setting refused = Setting::kNone;
  try {
    check_settings(settings);
    return "";
  } catch (const Error& error) {
    refused = error.setting();
  }
  std::string text;
  try {
    check_in_words(settings, asked, nullptr);
  } catch (const RunFailure& refusal) {
    text = refusal.console_text();
  }
  switch (refused) {
    case Setting::kSamplingFrequency: return naming("r", rate_word, text);
    case Setting::kFrameLength: return naming("f", asked.l_frame_word, text);
    case Setting::kWindowLength: return naming("l", asked.l_fft_word, text);
    case Setting::kFirstBand: return naming("b", asked.first_band_word, text);
    default: return trimmed(text);  // not set by the batch's options
  }
}

}  // namespace batch
}  // namespace tarvik
