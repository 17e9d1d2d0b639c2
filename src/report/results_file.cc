#include "tarvik/report.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "engine/format_text.h"

namespace tarvik {

namespace {

// Not-a-number values are written as "nan" on every platform, never "-nan".
double printable(double value) { return std::isnan(value) ? std::fabs(value) : value; }

// Appends value as printf's "%[+]WIDTH.PRECISIONf" writes it in the C locale,
// whatever locale the process has set: a host that embeds the library (an
// interpreter under a comma-decimal locale) gets the command line's bytes.
// std::to_chars rounds as printf does.
void append_fixed(std::string& out, double value, int width, int precision, bool plus = false) {
  char digits[400];  // the largest double takes 309 digits before the point
  const std::to_chars_result done = std::to_chars(digits, digits + sizeof digits, value,
                                                  std::chars_format::fixed, precision);
  const size_t length = done.ec == std::errc() ? static_cast<size_t>(done.ptr - digits) : 0;
  const bool sign = plus && length > 0 && digits[0] != '-';
  const size_t shown = length + (sign ? 1 : 0);
  if (shown < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - shown, ' ');
  if (sign) out += '+';
  out.append(digits, length);
}

// Appends one command-line word with its control characters (C0 and DEL)
// escaped, so that no word can end a line of the report or start a forged
// one, and the backslash itself doubled, so that every escape reads back to
// the one byte it stands for; every other byte is written as given.
void append_escaped(std::string& out, const std::string& word) {
  static const char kHex[] = "0123456789abcdef";
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
}

}  // namespace

std::string format_condensed_line(const Results& results) {
  std::string line;
  // "%6.2f,\t%f,\t%f\n"
  append_fixed(line, printable(results.seg_snr), 6, 2);
  line += ",\t";
  append_fixed(line, printable(static_cast<double>(results.lsd_bin)), 0, 6);
  line += ",\t";
  append_fixed(line, printable(static_cast<double>(results.lsd_band)), 0, 6);
  line += '\n';
  return line;
}

std::string format_band_report(const std::vector<std::string>& words, bool vad_given,
                               const Results& results) {
  std::string report;
  for (const std::string& word : words) {
    append_escaped(report, word);
    report += ' ';
  }
  report += '\n';
  report += format_text("For %s Frames\n", vad_given ? "Only ACTIVE" : "all");

  // A band no counted frame reached holds exactly 0 and ends the list.
  for (const BandResult& band : results.bands) {
    const double in = band.reference_energy;
    if (!(in > 0.0 || in < 0.0)) break;
    // "Ener Ratio (Out/In) for critical band %2i (%5.0f Hz - %5.0f Hz) =%+10.6f dB (%+7.2f%%)\n"
    report += format_text("Ener Ratio (Out/In) for critical band %2i (", band.band);
    append_fixed(report, band.lower_edge_hz, 5, 0);
    report += " Hz - ";
    append_fixed(report, band.upper_edge_hz, 5, 0);
    report += " Hz) =";
    append_fixed(report, band.db, 10, 6, true);
    report += " dB (";
    append_fixed(report, band.percent, 7, 2, true);
    report += "%)\n";
  }

  report += '\n';
  report.append(110, '-');
  report += "\n\n";
  return report;
}

}  // namespace tarvik
