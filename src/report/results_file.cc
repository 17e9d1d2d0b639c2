#include "tarvik/report.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace tarvik {

namespace {

// Not-a-number values are written as "nan" on every platform, never "-nan".
double printable(double value) { return std::isnan(value) ? std::fabs(value) : value; }

__attribute__((format(printf, 2, 3))) void append_format(std::string& out, const char* format,
                                                         ...) {
  char buffer[256];
  va_list ap;
  va_start(ap, format);
  const int size = std::vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  if (size < 0) return;
  if (static_cast<size_t>(size) < sizeof buffer) {
    out.append(buffer, static_cast<size_t>(size));
    return;
  }
  std::string text(static_cast<size_t>(size), '\0');
  va_start(ap, format);
  std::vsnprintf(&text[0], text.size() + 1, format, ap);
  va_end(ap);
  out += text;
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
  append_format(line, "%6.2f,\t", printable(results.seg_snr));
  append_format(line, "%f,\t", printable(static_cast<double>(results.lsd_bin)));
  append_format(line, "%f\n", printable(static_cast<double>(results.lsd_band)));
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
  append_format(report, "For %s Frames\n", vad_given ? "Only ACTIVE" : "all");

  // A band no counted frame reached holds exactly 0 and ends the list.
  for (const BandResult& band : results.bands) {
    const double in = band.reference_energy;
    if (!(in > 0.0 || in < 0.0)) break;
    append_format(report,
                  "Ener Ratio (Out/In) for critical band %2i (%5.0f Hz - %5.0f Hz) =%+10.6f dB "
                  "(%+7.2f%%)\n",
                  band.band, band.lower_edge_hz, band.upper_edge_hz, band.db, band.percent);
  }

  report += '\n';
  report.append(110, '-');
  report += "\n\n";
  return report;
}

}  // namespace tarvik
