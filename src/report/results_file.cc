#include "report/results_file.h"

#include <cmath>
#include <string>

#include "run/run_failure.h"

namespace tarvik {

namespace {

// Not-a-number values are written as "nan" on every platform, never "-nan".
double printable(double value) { return std::isnan(value) ? std::fabs(value) : value; }

}  // namespace

void write_condensed_line(std::FILE* out, const RunResults& results) {
  std::fprintf(out, "%6.2f,\t", printable(results.seg_snr));
  std::fprintf(out, "%f,\t", printable(static_cast<double>(results.lsd_bin)));
  std::fprintf(out, "%f\n", printable(static_cast<double>(results.lsd_band)));
}

void write_band_report(std::FILE* out, int argc, const char* const* argv, bool vad_given,
                       const BandSet& bands, const BandEnergies& energies) {
  for (int i = 0; i < argc; ++i) std::fprintf(out, "%s ", argv[i]);
  std::fputs("\n", out);
  std::fprintf(out, "For %s Frames\n", vad_given ? "Only ACTIVE" : "all");

  // A band no counted frame reached holds exactly 0 and ends the list.
  for (int i = 0; i < kEnergySlots; ++i) {
    const double in = energies.ener_in[static_cast<size_t>(i)];
    if (!(in > 0.0 || in < 0.0)) break;
    const BandRatio r = band_ratio(energies, bands.band_edges, i);
    std::fprintf(out,
                 "Ener Ratio (Out/In) for critical band %2i (%5.0f Hz - %5.0f Hz) =%+10.6f dB "
                 "(%+7.2f%%)\n",
                 i, r.lower_edge, r.upper_edge, r.db, r.percent);
  }

  std::fputs("\n", out);
  std::fputs(std::string(110, '-').c_str(), out);
  std::fputs("\n\n", out);
}

void write_report(RunSettings& settings, int argc, const char* const* argv,
                  const BandSet& bands, const RunResults& results) {
  NamedFile& target = settings.results_file;
  std::FILE* out = target.get();
  if (settings.short_report) {
    write_condensed_line(out, results);
  } else {
    write_band_report(out, argc, argv, static_cast<bool>(settings.VAD_file), bands,
                      *results.energies);
  }
  const bool written = std::fflush(out) == 0 && !std::ferror(out);
  const bool closed = std::fclose(target.file.release()) == 0;
  if (!written || !closed) {
    throw RunFailure("Error writing results text file: " + target.name + " !!\n");
  }
}

}  // namespace tarvik
