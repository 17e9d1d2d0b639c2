/*
 * Builds one JSON text from the option table and the lists of trace columns, sampling rates and
 * warning codes. vocabulary_json walks the rows in table order and has option_json write one
 * object for each, so a new row appears without a change here. Help and default texts come from
 * the option_help functions, already joined to one line.
 */
#include "options/vocabulary.h"

#include <cstddef>

#include "engine/format_text.h"
#include "options/option_help.h"
#include "options/option_scan.h"
#include "tarvik/frame_trace.h"
#include "tarvik/report.h"
#include "tarvik/tarvik.h"
#include "files/warnings.h"

namespace tarvik {

namespace {

std::string json_text_or_null(const std::string& text, bool present) {
  return present ? format_json_string(text) : "null";
}

const char* policy_word(BatchPolicy policy) {
  switch (policy) {
    case BatchPolicy::kEveryPair: return "every_pair";
    case BatchPolicy::kBatchOnly: return "batch_only";
    case BatchPolicy::kRefused: return "refused";
  }
  return "refused";
}

std::string option_json(const OptionRow& row) {
  std::string out = "{\"letter\": ";
  // For a long option this makes a string of one zero character, which is dropped because null is
  // written instead.
  out += json_text_or_null(std::string(1, row.letter), row.letter != '\0');
  out += ", \"long\": ";
  // The argument is built even when null is written, and a std::string must not be made from a
  // null pointer, hence the "".
  out += json_text_or_null(row.long_name != nullptr ? row.long_name : "", row.long_name != nullptr);
  out += ", \"takes_value\": ";
  out += row.takes_word ? "true" : "false";
  out += ", \"help\": " + format_json_string(option_help_line(row));
  out += ", \"default\": " + json_text_or_null(option_default(row), row.default_text != nullptr);
  out += ", \"batch\": \"" + std::string(policy_word(row.batch)) + "\"";
  const bool reason = row.batch_refusal != nullptr;
  out += ", \"batch_reason\": " +
         json_text_or_null(
             reason ? format_text(row.batch_refusal, option_name(row).c_str()) : "", reason);
  out += "}";
  return out;
}

}  // namespace

std::string vocabulary_json() {
  std::string out = "{\"options\": [\n";
  bool first = true;
  for (const OptionRow& row : option_rows()) {
    // The separator goes before each row but the first, as JSON allows no comma after the last.
    out += first ? "  " : ",\n  ";
    out += option_json(row);
    first = false;
  }
  out += "\n],\n\"trace_columns\": [";
  first = true;
  for (const char* column : kFrameTraceColumns) {
    out += (first ? "" : ", ") + format_json_string(column);
    first = false;
  }
  out += "],\n\"sampling_frequencies\": [";
  first = true;
  for (const int rate : kSamplingFrequencies) {
    out += (first ? "" : ", ") + std::to_string(rate);
    first = false;
  }
  out += "],\n\"warning_codes\": [";
  first = true;
  for (const char* code : kWarningCodes) {
    out += (first ? "" : ", ") + format_json_string(code);
    first = false;
  }
  out += "]}\n";
  return out;
}

}  // namespace tarvik
