/*
 * Builds help text from the option table, as an indented block per group or as single lines. Both
 * forms take their wording from option_help_text, which fills in the markers; the block keeps line
 * breaks, while the single-line forms turn them into spaces.
 */
#include "options/option_help.h"

#include <algorithm>
#include <cstddef>

#include "tarvik/tarvik.h"

namespace tarvik {

namespace {

// The column at which the help text starts, after "    -x value_name".
constexpr size_t kHelpColumn = 22;

void replace_all(std::string& text, const std::string& marker, const std::string& by) {
  // The search resumes after the inserted text, so a replacement that contains the marker cannot
  // loop forever.
  for (size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + by.size())) {
    text.replace(at, marker.size(), by);
  }
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

std::string rates_text() {
  std::string text;
  const size_t count = sizeof kSamplingFrequencies / sizeof kSamplingFrequencies[0];
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += i + 1 == count ? " or " : ", ";
    text += std::to_string(kSamplingFrequencies[i]);
  }
  return text;
}

std::string option_help_text(const OptionRow& row) {
  std::string text = row.help;
  if (row.default_text != nullptr) replace_all(text, "{default}", row.default_text());
  // Runs after the default is inserted, so {rates} inside a default text is filled in too.
  replace_all(text, "{rates}", rates_text());
  return text;
}

std::string option_help_line(const OptionRow& row) { return one_line(option_help_text(row)); }

std::string option_default(const OptionRow& row) {
  return row.default_text != nullptr ? one_line(row.default_text()) : std::string();
}

std::string option_help_block(OptionGroup group) {
  std::string out;
  for (const OptionRow& row : option_rows()) {
    if (row.group != group) continue;
    std::string label = "    " + option_name(row);
    if (row.value_name != nullptr) label += std::string(" ") + row.value_name;
    label += ' ';
    // A label of 22 or more characters is not cut; its help follows after one space.
    if (label.size() < kHelpColumn) label.resize(kHelpColumn, ' ');
    const std::string indent(kHelpColumn, ' ');
    const std::string text = option_help_text(row);
    size_t start = 0;
    // With <=, an empty help text still prints its label; without a newline, end is text.size()
    // and the loop runs once.
    while (start <= text.size()) {
      const size_t end = std::min(text.find('\n', start), text.size());
      out += (start == 0 ? label : indent) + text.substr(start, end - start) + "\n";
      start = end + 1;
    }
    // The list ends at a null pointer, and its lines are printed without marker replacement.
    for (const char* const* line = row.help_detail; line != nullptr && *line != nullptr; ++line) {
      out += indent + *line + "\n";
    }
  }
  return out;
}

}  // namespace tarvik
