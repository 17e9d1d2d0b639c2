#include "report/frame_trace.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tarvik {

namespace {

// std::to_chars writes as the C locale does, whatever the program's locale.
void append_number(std::string& out, double value) {
  out += ',';
  if (std::isnan(value)) return;
  char text[40];
  const std::to_chars_result r =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 17);
  out.append(text, r.ptr);
}

void append_integer(std::string& out, int64_t value) {
  char text[24];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  out.append(text, r.ptr);
}

}  // namespace

std::vector<std::string> frame_trace_columns(size_t bands) {
  std::vector<std::string> columns = {"frame",
                                      "start_s",
                                      "measured",
                                      "active",
                                      "reference_level_db",
                                      "evaluated_level_db",
                                      "snr_db",
                                      "snr_weight",
                                      "lsd_bin_db",
                                      "lsd_band_db"};
  for (size_t b = 0; b < bands; ++b) {
    columns.push_back("band_" + std::to_string(b) + "_reference_energy");
    columns.push_back("band_" + std::to_string(b) + "_evaluated_energy");
  }
  return columns;
}

std::string format_frame_trace_header(size_t bands) {
  std::string out;
  for (const std::string& column : frame_trace_columns(bands)) {
    if (!out.empty()) out += ',';
    out += column;
  }
  out += '\n';
  return out;
}

std::string format_frame_trace_row(const FrameRecord& record, double start_s) {
  std::string out;
  out.reserve(160 + 50 * record.reference_energy.size());
  append_integer(out, record.index);
  append_number(out, start_s);
  out += record.measured ? ",1" : ",0";
  out += record.active ? ",1" : ",0";
  append_number(out, record.reference_level_db);
  append_number(out, record.evaluated_level_db);
  append_number(out, record.snr_db);
  append_number(out, record.snr_weight);
  append_number(out, record.lsd_bin_db);
  append_number(out, record.lsd_band_db);
  for (size_t b = 0; b < record.reference_energy.size(); ++b) {
    append_number(out, record.reference_energy[b]);
    append_number(out, b < record.evaluated_energy.size() ? record.evaluated_energy[b] : NAN);
  }
  out += '\n';
  return out;
}

}  // namespace tarvik
