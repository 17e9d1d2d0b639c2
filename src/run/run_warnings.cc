#include "run/run_warnings.h"

#include <cinttypes>
#include <cmath>
#include <string>

#include "files/pair_run.h"

namespace tarvik {

namespace {

// The last band the energy walk can reach: the first whose upper edge is at
// half the sampling frequency (the clamp puts every later edge there too).
int last_band_below_half(const Setup& setup) {
  const double half = setup.sampling_frequency / 2.0;
  for (size_t i = 0; i < setup.bands.size(); ++i) {
    if (setup.bands[i].upper_edge_hz >= half) return static_cast<int>(i);
  }
  return static_cast<int>(setup.bands.size()) - 1;
}

void warn_nothing_measured(const Results& results, bool band_report, bool vad_given,
                           std::FILE* out) {
  const std::string nothing = nothing_measured(results, band_report, vad_given);
  if (nothing.empty()) return;
  std::fprintf(out, "tarvik: warning: %s, so the figures written are not measurements\n",
               nothing.c_str());
}

}  // namespace

void warn_about_results(const Setup& setup, const Results& results, bool condensed,
                        bool vad_given, std::FILE* out) {
  // The layout decides, not the figures computed: a run with a JSON record
  // computes every figure but writes only one layout to the results file.
  const bool band_report = !condensed;

  warn_nothing_measured(results, band_report, vad_given, out);

  if (band_report && setup.band_energy_bins == 0) {
    const int last = last_band_below_half(setup);
    if (setup.first_band > last) {
      std::fprintf(out, "tarvik: warning: first band %d lies beyond band %d, the last band of set "
                        "%d at %.0f Hz: no band is measured, so the band lines are not "
                        "measurements\n",
                   setup.first_band, last, setup.band_set, setup.sampling_frequency);
    } else {
      std::fprintf(out, "tarvik: warning: from first band %d on, the bands take no frequency bin: "
                        "no band is measured, so the band lines are not measurements\n",
                   setup.first_band);
    }
  }

  if (condensed && results.frames_measured > kTrustedFrames) {
    std::fprintf(out, "tarvik: warning: %" PRId64 " frames measured, more than %" PRId64
                      " (2^22): the single-precision sums lose accuracy beyond it; split the "
                      "recording into runs of at most %" PRId64 " frames\n",
                 results.frames_measured, kTrustedFrames, kTrustedFrames);
  }

  if (condensed && setup.distortion_bins == 0) {
    const bool bin_nan = std::isnan(results.lsd_bin);
    const bool band_nan = std::isnan(results.lsd_band);
    if (bin_nan && band_nan) {
      std::fprintf(out, "tarvik: warning: the distortion's band range holds no frequency bin and "
                        "no band: both distortion figures are written as nan\n");
    } else if (bin_nan) {
      std::fprintf(out, "tarvik: warning: the distortion's band range holds no frequency bin: "
                        "lsd_bin (the second figure) is written as nan; lsd_band (the third), %f, "
                        "averages %d bands without bins\n",
                   static_cast<double>(results.lsd_band), setup.distortion_bands);
    }
  }
}

}  // namespace tarvik
