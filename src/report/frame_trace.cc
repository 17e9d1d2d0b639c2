/*
 * Turns one frame's measurements into a line of comma-separated text, and builds the header that
 * names its cells. The two are made separately: the header takes a band count, the row goes by the
 * length of the record's reference energies, so both have to agree for the cells to line up. The
 * row picks its cells from frame_trace_values by position, which ties that list's order to the
 * column table.
 */
#include "tarvik/frame_trace.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace tarvik {

namespace {

// std::to_chars writes as the C locale does, whatever the program's locale.
void append_number(std::string& out, double value) {
  // The comma goes out before the NaN test, so an empty cell still holds its place in the row.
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

std::string frame_trace_band_column(size_t band, bool evaluated) {
  return "band_" + std::to_string(band) + (evaluated ? "_evaluated_energy" : "_reference_energy");
}

std::vector<std::string> frame_trace_columns(size_t bands) {
  std::vector<std::string> columns(std::begin(kFrameTraceColumns), std::end(kFrameTraceColumns));
  for (size_t b = 0; b < bands; ++b) {
    columns.push_back(frame_trace_band_column(b, false));
    columns.push_back(frame_trace_band_column(b, true));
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

std::vector<double> frame_trace_values(const FrameRecord& record, double start_s) {
  std::vector<double> values = {static_cast<double>(record.index),
                                start_s,
                                record.measured ? 1.0 : 0.0,
                                record.active ? 1.0 : 0.0,
                                record.reference_level_db,
                                record.evaluated_level_db,
                                record.snr_db,
                                record.snr_weight,
                                record.lsd_bin_db,
                                record.lsd_band_db};
  for (size_t b = 0; b < record.reference_energy.size(); ++b) {
    values.push_back(record.reference_energy[b]);
    // A record with fewer evaluated than reference energies keeps two cells per band: the missing
    // one becomes NaN, which append_number leaves empty.
    values.push_back(b < record.evaluated_energy.size() ? record.evaluated_energy[b] : NAN);
  }
  return values;
}

std::string format_frame_trace_row(const FrameRecord& record, double start_s) {
  const std::vector<double> values = frame_trace_values(record, start_s);
  std::string out;
  // A number takes at most 24 characters (sign, 17 digits, point, e-308) and its comma, hence 25
  // each.
  out.reserve(160 + 25 * values.size());
  // The frame's index as the integer it is (a double would round past 2^53).
  append_integer(out, record.index);
  append_number(out, values[1]);
  out += values[2] != 0.0 ? ",1" : ",0";
  out += values[3] != 0.0 ? ",1" : ",0";
  for (size_t i = 4; i < values.size(); ++i) append_number(out, values[i]);
  out += '\n';
  return out;
}

}  // namespace tarvik
