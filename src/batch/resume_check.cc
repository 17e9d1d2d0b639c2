#include "batch/resume_check.h"

#include <fstream>
#include <map>
#include <sstream>

#include "batch/record_file.h"
#include "files/run_failure.h"
#include "files/run_files.h"
#include "files/sample_reader.h"

namespace tarvik {
namespace batch {

namespace {

// The JSON string at `at` as written (quotes and escapes kept), advancing
// `at` past it; empty when there is none.
std::string take_string(const std::string& line, size_t& at) {
  if (at >= line.size() || line[at] != '"') return "";
  const size_t end = string_end(line, at);
  if (end == std::string::npos) return "";
  std::string s = line.substr(at, end - at);
  at = end;
  return s;
}

bool take(const std::string& line, size_t& at, const char* text) {
  const std::string t(text);
  if (line.compare(at, t.size(), t) != 0) return false;
  at += t.size();
  return true;
}

// A measured record: its key and its command line, each word as the
// record writes it (JSON text). False for a failure or anything else.
bool measured_record(const std::string& line, std::string& key,
                     std::vector<std::string>& words) {
  size_t at = 0;
  if (!take(line, at, "{\"condition\":")) return false;
  const std::string condition = take_string(line, at);
  if (condition.empty() || !take(line, at, ",\"utterance\":")) return false;
  const std::string utterance = take_string(line, at);
  if (utterance.empty() || !take(line, at, ",\"label\":")) return false;
  if (!take(line, at, "null") && take_string(line, at).empty()) return false;
  // The tool's record follows: its tool and version, then the command line.
  if (!take(line, at, ",\"tool\":\"tarvik\",\"version\":") || take_string(line, at).empty() ||
      !take(line, at, ",\"command_line\":[")) {
    return false;
  }
  words.clear();
  while (at < line.size() && line[at] != ']') {
    if (!words.empty() && !take(line, at, ",")) return false;
    std::string word = take_string(line, at);
    if (word.empty()) return false;
    words.push_back(std::move(word));
  }
  key = condition + utterance;
  return true;
}

// The settings part of a command line: the words from -r on.
std::vector<std::string> settings_words(const std::vector<std::string>& words,
                                        const std::string& rate_option) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == rate_option) return {words.begin() + static_cast<std::ptrdiff_t>(i), words.end()};
  }
  return {};
}

// JSON words as one line of text for a message: the strings as written,
// without their quotes.
std::string shown(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty()) text += ' ';
    text += w.size() >= 2 ? w.substr(1, w.size() - 2) : w;
  }
  return text;
}

}  // namespace

std::string resume_settings_difference(const std::string& records_name,
                                       const std::vector<Pair>& pairs,
                                       const BatchContext& context) {
  std::ifstream in(records_name, std::ios::binary);
  std::map<std::string, std::vector<std::string>> recorded;
  std::string line;
  while (std::getline(in, line)) {
    std::string key;
    std::vector<std::string> words;
    if (measured_record(line, key, words)) recorded[key] = std::move(words);
  }
  const std::string rate_option = json_string("-r");
  for (const Pair& pair : pairs) {
    const auto found = recorded.find(record_key(pair.condition, pair.utterance));
    if (found == recorded.end()) continue;
    std::string rate_word;
    try {
      RunFiles files;
      if (rate_from_headers(pair)) {
        files.reference = open_input(pair.reference, FileRole::kReference);
        files.evaluated = open_input(pair.evaluated, FileRole::kEvaluated);
      }
      rate_word = pair_rate_word(pair, files, context);
    } catch (const RunFailure&) {
      continue;
    }
    std::vector<std::string> now;
    for (const std::string& word : pair_command_line(pair, context, rate_word)) {
      now.push_back(json_string(word));
    }
    const std::vector<std::string> before = settings_words(found->second, rate_option);
    const std::vector<std::string> after = settings_words(now, rate_option);
    if (before != after) {
      return "--resume: " + records_name + " holds pair " + pair.condition + " " +
             pair.utterance + " measured with \"" + shown(before) +
             "\", but this batch gives it \"" + shown(after) +
             "\": resume with the settings of the records, or write to another record file";
    }
  }
  return "";
}

}  // namespace batch
}  // namespace tarvik
