#include "measures/log_spectral_distortion.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "analysis/limits.h"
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

LsdWalk make_lsd_walk(const SpectrumScan& scan, const CriticalBandSet& band_edges,
                      float bin_width, int n_fft, int16_t first_band, int16_t last_band) {
  LsdWalk walk;
  SpectrumScan at = scan;
  walk_distortion_bands(at, n_fft, first_band, last_band, [&](int b) {
    const size_t i = static_cast<size_t>(walk.coverage.bands);
    walk.first_bin[i] = at.k;
    take_band(at, band_edges[static_cast<size_t>(b)], bin_width, [&](int) {
      ++walk.bin_count[i];
      ++walk.coverage.bins;
    });
    ++walk.coverage.bands;
  });
  return walk;
}

LsdFrame lsd_frame(const LsdWalk& walk, const float* spectra, int lanes, int lane, int n_fft) {
  // The walk's bins follow each other from its first bin on. First both
  // logarithms' arguments of every bin (reference at 2i, evaluated at
  // 2i + 1), then the logarithms, then the sums: the same operations on the
  // same values as bin after bin, without the calls breaking up the loop.
  const int bins = walk.coverage.bins;
  std::array<double, kMaxLength + 2> logs;  // 2 x at most n_fft/2 + 1 bins
  const size_t stride = static_cast<size_t>(lanes);
  const int first = walk.first_bin[0];
  const float* re_at = spectra + lane + stride * static_cast<size_t>(first);
  const float* im_at = spectra + lane + stride * static_cast<size_t>(n_fft - first);
  for (int i = 0; i < bins; ++i) {
    // bin_power of both spectra, Re^2 + Im^2 in double precision, guarded.
    const double ref_re = re_at[0];
    const double ref_im = im_at[0];
    const double eval_re = re_at[1];
    const double eval_im = im_at[1];
    logs[2 * static_cast<size_t>(i)] = (ref_re * ref_re + ref_im * ref_im) + kLogGuard;
    logs[2 * static_cast<size_t>(i) + 1] = (eval_re * eval_re + eval_im * eval_im) + kLogGuard;
    re_at += stride;
    im_at -= stride;
  }
  for (size_t i = 0; i < 2 * static_cast<size_t>(bins); ++i) logs[i] = std::log10(logs[i]);

  double frame_bin_sum = 0.0;
  float frame_band_sum = 0.0f;
  const double* at = logs.data();
  for (int i = 0; i < walk.coverage.bands; ++i) {
    const int band_bins = walk.bin_count[static_cast<size_t>(i)];
    double band_sum = 0.0;
    for (int n = 0; n < band_bins; ++n) {
      const double log_diff = at[0] - at[1];
      const double square = log_diff * log_diff;
      frame_bin_sum += square;
      band_sum += square;
      at += 2;
    }
    const double mean = band_bins != 0 ? band_sum / static_cast<double>(band_bins) : 0.0;
    frame_band_sum = static_cast<float>(static_cast<double>(frame_band_sum) + mean);
  }

  // The counts, grown by 1.0 in single precision per bin and per band, are
  // the whole numbers themselves (a walk visits far fewer than 2^24 bins).
  LsdFrame frame;
  frame.bin_term = rms_db_term(static_cast<float>(frame_bin_sum), static_cast<float>(bins));
  frame.band_term = rms_db_term(frame_band_sum, static_cast<float>(walk.coverage.bands));
  return frame;
}

void add_lsd_frame(LogSpectralDistortion& lsd, const LsdFrame& frame) {
  lsd.lsd_bin_acc = static_cast<float>(static_cast<double>(lsd.lsd_bin_acc) + frame.bin_term);
  lsd.lsd_band_acc = static_cast<float>(static_cast<double>(lsd.lsd_band_acc) + frame.band_term);
  lsd.frame_count = lsd.frame_count + 1.0f;
}

LsdCoverage lsd_coverage(const SpectrumScan& scan, const CriticalBandSet& band_edges,
                         float bin_width, int n_fft, int16_t first_band, int16_t last_band) {
  return make_lsd_walk(scan, band_edges, bin_width, n_fft, first_band, last_band).coverage;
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
