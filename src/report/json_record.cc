/*
 * Builds the one-line JSON record of a run by appending text to a single string, with no JSON tree
 * in between. format_run_record walks the run, the setup and the results in a fixed key order and
 * hands most values to small append functions, which decide how a value is quoted and when it
 * becomes null. Warnings are prepared beforehand: RunWarning::with and with_flag collect typed
 * values, and append_warning later reads back the member that each type names.
 */
#include "tarvik/report.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tarvik {

namespace {

void append_escape(std::string& out, unsigned code) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", code);
  out += text;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t length = 0;
  unsigned code = 0;
  // C0 and C1 could only start overlong two-byte forms, so the range starts at C2 and the check at
  // the end need not look at length 2.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07u;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    code = (code << 6) | (d & 0x3Fu);
  }
  // No overlong forms, no surrogates, nothing above U+10FFFF.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

void append_string(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      append_escape(out, c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const size_t n = utf8_sequence(s, i)) {
      out.append(s, i, n);
      i += n;
    } else {
      append_escape(out, 0xDC00u + c);
      ++i;
    }
  }
  out += '"';
}

// JSON has no spelling for NaN or infinity, so both become null; format_run_record relies on this
// for figures that were not measured.
void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // printf's "%.17g" in the C locale, whatever locale the process has set.
  char text[40];
  const std::to_chars_result done =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 17);
  out.append(text, done.ec == std::errc() ? static_cast<size_t>(done.ptr - text) : 0);
}

void append_integer(std::string& out, int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  out += text;
}

// A negative size or count stands for not known and goes out as null; 0 is a real count.
void append_count(std::string& out, int64_t value) {
  if (value < 0) {
    out += "null";
  } else {
    append_integer(out, value);
  }
}

// With signal false (the vad and mask inputs) the format and samples keys are left out altogether,
// not written as null.
void append_input(std::string& out, const RecordInput& input, bool signal) {
  if (!input.given) {
    out += "null";
    return;
  }
  out += "{\"name\":";
  append_string(out, input.name);
  out += ",\"bytes\":";
  append_count(out, input.bytes);
  if (signal) {
    out += ",\"format\":";
    append_string(out, input.format);
    out += ",\"samples\":";
    append_count(out, input.samples);
  }
  out += '}';
}

void append_warning(std::string& out, const RunWarning& warning) {
  out += "{\"code\":";
  append_string(out, warning.code);
  out += ",\"text\":";
  append_string(out, warning.text);
  for (const WarningValue& value : warning.values) {
    // The values become keys of the same object as code and text, so their names have to differ
    // from those two and from each other.
    out += ',';
    append_string(out, value.name);
    out += ':';
    switch (value.type) {
      case WarningValue::kInteger:
        append_integer(out, value.integer);
        break;
      case WarningValue::kNumber:
        append_number(out, value.number);
        break;
      case WarningValue::kText:
        append_string(out, value.text);
        break;
      case WarningValue::kFlag:
        out += value.flag ? "true" : "false";
        break;
    }
  }
  out += '}';
}

}  // namespace

// Returning the warning itself lets calls be chained; append_warning writes the values in the
// order of the calls.
RunWarning& RunWarning::with(const std::string& name, int64_t value) {
  WarningValue v;
  v.name = name;
  v.type = WarningValue::kInteger;
  v.integer = value;
  values.push_back(std::move(v));
  return *this;
}

RunWarning& RunWarning::with(const std::string& name, double value) {
  WarningValue v;
  v.name = name;
  v.type = WarningValue::kNumber;
  v.number = value;
  values.push_back(std::move(v));
  return *this;
}

RunWarning& RunWarning::with(const std::string& name, const std::string& value) {
  WarningValue v;
  v.name = name;
  v.type = WarningValue::kText;
  v.text = value;
  values.push_back(std::move(v));
  return *this;
}

// The separate name keeps string literals away from bool: as an overload of with, this would win
// over the std::string one for a literal, since pointer to bool is a built-in conversion.
RunWarning& RunWarning::with_flag(const std::string& name, bool value) {
  WarningValue v;
  v.name = name;
  v.type = WarningValue::kFlag;
  v.flag = value;
  values.push_back(std::move(v));
  return *this;
}

// A section's closing brace stands at the start of the literal that opens the next section, so a
// key added to a section has to come before that literal, and moving a block alone would unbalance
// the braces.
std::string format_run_record(const RunRecord& run, const Setup& setup, const Results& results) {
  std::string out = "{\"tool\":\"tarvik\",\"version\":";
  append_string(out, version());
  out += ",\"command_line\":[";
  for (size_t i = 0; i < run.command_line.size(); ++i) {
    if (i > 0) out += ',';
    append_string(out, run.command_line[i]);
  }
  out += "],\"layout\":";
  out += run.condensed ? "\"condensed\"" : "\"band_report\"";

  out += ",\"inputs\":{\"reference\":";
  append_input(out, run.reference, true);
  out += ",\"evaluated\":";
  append_input(out, run.evaluated, true);
  out += ",\"vad\":";
  append_input(out, run.vad, false);
  out += ",\"mask\":";
  append_input(out, run.mask, false);

  out += "},\"settings\":{\"sampling_frequency\":";
  append_integer(out, static_cast<int64_t>(setup.sampling_frequency));
  out += ",\"frame_length\":";
  append_integer(out, setup.frame_length);
  out += ",\"window_length\":";
  append_integer(out, setup.window_length);
  out += ",\"transform_size\":";
  append_integer(out, setup.transform_size);
  out += ",\"band_set\":";
  append_integer(out, setup.band_set);
  out += ",\"first_band\":";
  append_integer(out, setup.first_band);
  out += ",\"last_band\":";
  append_integer(out, setup.last_band);
  out += ",\"worst_case_length\":";
  append_integer(out, run.worst_case_length);
  out += run.vad.given ? ",\"vad\":true" : ",\"vad\":false";
  out += run.mask.given ? ",\"mask\":true" : ",\"mask\":false";
  // Only where a gate was set, so that a record without one is as it was.
  const bool gated = std::isfinite(setup.gate_level);
  if (gated) {
    out += ",\"gate_level\":";
    append_number(out, setup.gate_level);
  }

  out += "},\"frames\":{\"read\":";
  append_integer(out, results.frames_read);
  out += ",\"measured\":";
  append_integer(out, results.frames_measured);
  out += ",\"active\":";
  append_integer(out, results.frames_active);
  // Follows the same test as gate_level above, so a record holds both keys or neither.
  if (gated) {
    out += ",\"gated\":";
    append_integer(out, results.frames_gated);
  }
  // Without a measured frame the sums are their starting values: the
  // figures are no measurement at all.
  const bool measured = results.frames_measured > 0;
  // NaN is what append_number turns into null, so a run with no measured frame gets null for all
  // three figures.
  const double none = std::numeric_limits<double>::quiet_NaN();
  out += "},\"seg_snr\":";
  append_number(out, measured ? results.seg_snr : none);
  out += ",\"lsd_bin\":";
  append_number(out, measured ? static_cast<double>(results.lsd_bin) : none);
  out += ",\"lsd_band\":";
  append_number(out, measured ? static_cast<double>(results.lsd_band) : none);

  out += ",\"bands\":[";
  // Bands without reference energy are listed too, where the band report would end its list.
  for (size_t i = 0; i < results.bands.size(); ++i) {
    const BandResult& band = results.bands[i];
    if (i > 0) out += ',';
    out += "{\"band\":";
    append_integer(out, band.band);
    out += ",\"lower_hz\":";
    append_number(out, band.lower_edge_hz);
    out += ",\"upper_hz\":";
    append_number(out, band.upper_edge_hz);
    out += ",\"reference_energy\":";
    append_number(out, band.reference_energy);
    out += ",\"evaluated_energy\":";
    append_number(out, band.evaluated_energy);
    out += ",\"ratio\":";
    append_number(out, band.ratio);
    out += ",\"db\":";
    append_number(out, band.db);
    out += ",\"percent\":";
    append_number(out, band.percent);
    out += '}';
  }
  out += "],\"delay\":{\"applied\":";
  append_integer(out, run.delay.applied);
  out += ",\"estimate\":";
  if (!run.delay.estimated) {
    out += "null";
  } else {
    const DelayEstimate& e = run.delay.estimate;
    // When nothing was found, lag and inverted are null, while the correlations, samples and
    // max_lag are still written.
    out += e.found ? "{\"found\":true,\"lag\":" : "{\"found\":false,\"lag\":";
    if (e.found) {
      append_integer(out, e.lag);
    } else {
      out += "null";
    }
    out += ",\"correlation\":";
    append_number(out, e.correlation);
    out += ",\"correlation_at_zero\":";
    append_number(out, e.correlation_at_zero);
    out += ",\"inverted\":";
    out += !e.found ? "null" : e.inverted ? "true" : "false";
    out += ",\"samples\":";
    append_integer(out, e.samples);
    out += ",\"max_lag\":";
    append_integer(out, e.max_lag);
    out += '}';
  }
  out += "},\"warnings\":[";
  for (size_t i = 0; i < run.warnings.size(); ++i) {
    if (i > 0) out += ',';
    append_warning(out, run.warnings[i]);
  }
  out += "]}\n";
  return out;
}

// Gives callers the record's own escaping, surrounding quotes included.
std::string format_json_string(const std::string& text) {
  std::string out;
  append_string(out, text);
  return out;
}

}  // namespace tarvik
