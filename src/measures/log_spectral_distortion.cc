#include "measures/log_spectral_distortion.h"

#include <cmath>
#include <limits>

#include "measures/level_math.h"

namespace tarvik {

namespace {

// Walks the bands first_band, first_band + 1, ... from `scan`, calling
// band_step(b) for each band visited; band_step takes the band's bins from
// the scan. Bin n_fft/2 is compared with only before the first band and
// after each band; the walk also ends after last_band and at the end of the
// band table.
template <typename BandStep>
void walk_distortion_bands(SpectrumScan& scan, int n_fft, int16_t first_band,
                           int16_t last_band, BandStep band_step) {
  const int half = n_fft / 2;
  if (scan.k >= half) return;
  for (int b = first_band;; ++b) {
    if (b > last_band || b >= kMaxBands) return;
    band_step(b);
    if (!(scan.k < half)) return;
  }
}

// sqrt(100 sum / count) formed from the single-precision values, or not a
// number when nothing was visited.
inline double rms_db_term(float sum, float count) {
  if (count == 0.0f) return std::numeric_limits<double>::quiet_NaN();
  return std::sqrt(100.0 * static_cast<double>(sum) / static_cast<double>(count));
}

}  // namespace

void reset_lsd(LogSpectralDistortion& lsd) {
  lsd.lsd_bin_acc = 0.0f;
  lsd.lsd_band_acc = 0.0f;
  lsd.frame_count = kCountStart;
}

LsdFrame lsd_frame(const float* ref, const float* eval, int n_fft, float bin_width,
                   const SpectrumScan& scan, const CriticalBandSet& band_edges,
                   int16_t first_band, int16_t last_band) {
  double frame_bin_sum = 0.0;
  float frame_bin_count = 0.0f;
  float frame_band_sum = 0.0f;
  float frame_band_count = 0.0f;

  SpectrumScan walk = scan;
  walk_distortion_bands(walk, n_fft, first_band, last_band, [&](int b) {
    double band_sum = 0.0;
    int band_bins = 0;
    take_band(walk, band_edges[static_cast<size_t>(b)], bin_width, [&](int k) {
      const double log_diff =
          guarded_log10(bin_power(ref, n_fft, k)) - guarded_log10(bin_power(eval, n_fft, k));
      const double square = log_diff * log_diff;
      frame_bin_sum += square;
      band_sum += square;
      frame_bin_count += 1.0f;
      ++band_bins;
    });
    const double mean = band_bins != 0 ? band_sum / static_cast<double>(band_bins) : 0.0;
    frame_band_sum = static_cast<float>(static_cast<double>(frame_band_sum) + mean);
    frame_band_count += 1.0f;
  });

  LsdFrame frame;
  frame.bin_term = rms_db_term(static_cast<float>(frame_bin_sum), frame_bin_count);
  frame.band_term = rms_db_term(frame_band_sum, frame_band_count);
  return frame;
}

void add_lsd_frame(LogSpectralDistortion& lsd, const LsdFrame& frame) {
  lsd.lsd_bin_acc = static_cast<float>(static_cast<double>(lsd.lsd_bin_acc) + frame.bin_term);
  lsd.lsd_band_acc = static_cast<float>(static_cast<double>(lsd.lsd_band_acc) + frame.band_term);
  lsd.frame_count = lsd.frame_count + 1.0f;
}

LsdCoverage lsd_coverage(const SpectrumScan& scan, const CriticalBandSet& band_edges,
                         float bin_width, int n_fft, int16_t first_band, int16_t last_band) {
  LsdCoverage coverage;
  SpectrumScan walk = scan;
  walk_distortion_bands(walk, n_fft, first_band, last_band, [&](int b) {
    take_band(walk, band_edges[static_cast<size_t>(b)], bin_width, [&](int) { ++coverage.bins; });
    ++coverage.bands;
  });
  return coverage;
}

LsdResult finish_lsd(const LogSpectralDistortion& lsd) {
  const float frame_count = lsd.frame_count;
  LsdResult result;
  result.lsd_bin =
      static_cast<float>(static_cast<double>(lsd.lsd_bin_acc) / static_cast<double>(frame_count));
  result.lsd_band =
      static_cast<float>(static_cast<double>(lsd.lsd_band_acc) / static_cast<double>(frame_count));
  return result;
}

}  // namespace tarvik
