#include "measures/log_spectral_distortion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

// The frames side by side are compiled for AVX2 function by function and
// called only where the CPU has it.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && defined(__SSE2__)
#define TARVIK_FRAMES_SIDE_BY_SIDE 1
#include <immintrin.h>
#define TARVIK_AVX2_CODE __attribute__((target("avx2")))
#endif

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

// A frame's two distortions from its sum of squared differences over the
// bins and its single-precision sum of the band means. The counts, grown by
// 1.0 in single precision per bin and per band, are the whole numbers
// themselves (a walk visits far fewer than 2^24 bins).
inline LsdFrame frame_terms(double bin_sum, float band_sum, const LsdCoverage& coverage) {
  LsdFrame frame;
  frame.bin_term = rms_db_term(static_cast<float>(bin_sum), static_cast<float>(coverage.bins));
  frame.band_term = rms_db_term(band_sum, static_cast<float>(coverage.bands));
  return frame;
}

// The logarithms of `bins` bins of F frames, in place: per bin the F
// reference arguments, then the F evaluated ones. log10 gives the same bits
// for the same argument, so where a bin's two arguments are equal (both
// spectra silent there, or alike) one call serves both, and their
// difference is the same 0; `some_equal` says whether any bin has them.
template <int F>
inline void take_logs(double* logs, int bins, bool some_equal) {
  constexpr int kPerBin = 2 * F;
  if (!some_equal) {
    for (int j = 0; j < kPerBin * bins; ++j) logs[j] = std::log10(logs[j]);
    return;
  }
  for (int i = 0; i < bins; ++i) {
    double* const bin = logs + kPerBin * i;
    for (int f = 0; f < F; ++f) {
      const double ref_arg = bin[f];
      const double eval_arg = bin[F + f];
      bin[f] = std::log10(ref_arg);
      bin[F + f] = eval_arg == ref_arg ? bin[f] : std::log10(eval_arg);
    }
  }
}

// The walk's bands in their order, passing over those without bins: such a
// band adds a mean of 0, which leaves the single-precision sum as it was.
class BandCursor {
 public:
  explicit BandCursor(const LsdWalk& walk) : walk_(walk) { next(); }
  // Counts one bin of the band; true at its last bin.
  bool bin_ends_band() { return --left_ == 0; }
  int bins() const { return walk_.bin_count[static_cast<size_t>(band_)]; }
  void next() {
    do {
      ++band_;
    } while (band_ < walk_.coverage.bands && walk_.bin_count[static_cast<size_t>(band_)] == 0);
    left_ = band_ < walk_.coverage.bands ? bins() : 0;
  }

 private:
  const LsdWalk& walk_;
  int band_ = -1;
  int left_ = 0;
};

#if defined(TARVIK_FRAMES_SIDE_BY_SIDE)
// Bins whose arguments, logarithms and sums are taken in one go: the
// logarithms of a chunk of four frames fill 16 KiB.
constexpr int kChunkBins = 256;

// Four frames in the four lanes of 256-bit doubles, frame f in lane f.
TARVIK_AVX2_CODE void lsd_four_frames(const LsdWalk& walk, const float* spectra, int lanes,
                                      int lane, int n_fft, LsdFrame* out) {
  const int bins = walk.coverage.bins;
  const size_t stride = static_cast<size_t>(lanes);
  const int first = walk.first_bin[0];
  const float* re_at = spectra + lane + stride * static_cast<size_t>(first);
  const float* im_at = spectra + lane + stride * static_cast<size_t>(n_fft - first);
  // A bin's eight entries (reference, evaluated of frame 0, then frame 1,
  // ...) as the four references, then the four evaluated ones.
  const __m256i by_signal = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256d guard = _mm256_set1_pd(kLogGuard);
  __m256d bin_sum = _mm256_setzero_pd();
  __m256d band_sum = _mm256_setzero_pd();
  __m256d band_means = _mm256_setzero_pd();  // the single-precision sums, widened
  BandCursor band(walk);
  alignas(32) double logs[8 * kChunkBins];
  for (int done = 0; done < bins; done += kChunkBins) {
    const int n = std::min(kChunkBins, bins - done);
    int equal = 0;
    for (int i = 0; i < n; ++i) {
      // bin_power of all eight spectra, Re^2 + Im^2 in double precision,
      // guarded.
      const __m256 re = _mm256_permutevar8x32_ps(_mm256_loadu_ps(re_at), by_signal);
      const __m256 im = _mm256_permutevar8x32_ps(_mm256_loadu_ps(im_at), by_signal);
      const __m256d ref_re = _mm256_cvtps_pd(_mm256_castps256_ps128(re));
      const __m256d ref_im = _mm256_cvtps_pd(_mm256_castps256_ps128(im));
      const __m256d eval_re = _mm256_cvtps_pd(_mm256_extractf128_ps(re, 1));
      const __m256d eval_im = _mm256_cvtps_pd(_mm256_extractf128_ps(im, 1));
      const __m256d ref_arg = _mm256_add_pd(
          _mm256_add_pd(_mm256_mul_pd(ref_re, ref_re), _mm256_mul_pd(ref_im, ref_im)), guard);
      const __m256d eval_arg = _mm256_add_pd(
          _mm256_add_pd(_mm256_mul_pd(eval_re, eval_re), _mm256_mul_pd(eval_im, eval_im)), guard);
      _mm256_store_pd(logs + 8 * i, ref_arg);
      _mm256_store_pd(logs + 8 * i + 4, eval_arg);
      equal |= _mm256_movemask_pd(_mm256_cmp_pd(ref_arg, eval_arg, _CMP_EQ_OQ));
      re_at += stride;
      im_at -= stride;
    }
    take_logs<4>(logs, n, equal != 0);
    for (int i = 0; i < n; ++i) {
      const __m256d log_diff =
          _mm256_sub_pd(_mm256_load_pd(logs + 8 * i), _mm256_load_pd(logs + 8 * i + 4));
      const __m256d square = _mm256_mul_pd(log_diff, log_diff);
      bin_sum = _mm256_add_pd(bin_sum, square);
      band_sum = _mm256_add_pd(band_sum, square);
      if (band.bin_ends_band()) {
        const __m256d mean =
            _mm256_div_pd(band_sum, _mm256_set1_pd(static_cast<double>(band.bins())));
        band_means = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(band_means, mean)));
        band_sum = _mm256_setzero_pd();
        band.next();
      }
    }
  }
  alignas(32) double bin_sums[4];
  alignas(32) double band_sums[4];
  _mm256_store_pd(bin_sums, bin_sum);
  _mm256_store_pd(band_sums, band_means);
  for (int f = 0; f < 4; ++f) {
    out[f] = frame_terms(bin_sums[f], static_cast<float>(band_sums[f]), walk.coverage);
  }
}

// Two frames in the two lanes of 128-bit doubles (their arguments four at a
// time), frame f in lane f.
TARVIK_AVX2_CODE void lsd_two_frames(const LsdWalk& walk, const float* spectra, int lanes,
                                     int lane, int n_fft, LsdFrame* out) {
  const int bins = walk.coverage.bins;
  const size_t stride = static_cast<size_t>(lanes);
  const int first = walk.first_bin[0];
  const float* re_at = spectra + lane + stride * static_cast<size_t>(first);
  const float* im_at = spectra + lane + stride * static_cast<size_t>(n_fft - first);
  const __m256d guard = _mm256_set1_pd(kLogGuard);
  __m128d bin_sum = _mm_setzero_pd();
  __m128d band_sum = _mm_setzero_pd();
  __m128d band_means = _mm_setzero_pd();
  BandCursor band(walk);
  alignas(32) double logs[4 * kChunkBins];
  for (int done = 0; done < bins; done += kChunkBins) {
    const int n = std::min(kChunkBins, bins - done);
    int equal = 0;
    for (int i = 0; i < n; ++i) {
      // (reference, evaluated, reference, evaluated) as (references,
      // evaluated ones).
      const __m128 re4 = _mm_loadu_ps(re_at);
      const __m128 im4 = _mm_loadu_ps(im_at);
      const __m256d re = _mm256_cvtps_pd(_mm_shuffle_ps(re4, re4, _MM_SHUFFLE(3, 1, 2, 0)));
      const __m256d im = _mm256_cvtps_pd(_mm_shuffle_ps(im4, im4, _MM_SHUFFLE(3, 1, 2, 0)));
      const __m256d arg =
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im)), guard);
      _mm256_store_pd(logs + 4 * i, arg);
      equal |= _mm_movemask_pd(
          _mm_cmpeq_pd(_mm256_castpd256_pd128(arg), _mm256_extractf128_pd(arg, 1)));
      re_at += stride;
      im_at -= stride;
    }
    take_logs<2>(logs, n, equal != 0);
    for (int i = 0; i < n; ++i) {
      const __m128d log_diff = _mm_sub_pd(_mm_load_pd(logs + 4 * i), _mm_load_pd(logs + 4 * i + 2));
      const __m128d square = _mm_mul_pd(log_diff, log_diff);
      bin_sum = _mm_add_pd(bin_sum, square);
      band_sum = _mm_add_pd(band_sum, square);
      if (band.bin_ends_band()) {
        const __m128d mean = _mm_div_pd(band_sum, _mm_set1_pd(static_cast<double>(band.bins())));
        band_means = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(band_means, mean)));
        band_sum = _mm_setzero_pd();
        band.next();
      }
    }
  }
  alignas(16) double bin_sums[2];
  alignas(16) double band_sums[2];
  _mm_store_pd(bin_sums, bin_sum);
  _mm_store_pd(band_sums, band_means);
  for (int f = 0; f < 2; ++f) {
    out[f] = frame_terms(bin_sums[f], static_cast<float>(band_sums[f]), walk.coverage);
  }
}
#endif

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
  bool some_equal = false;
  for (int i = 0; i < bins; ++i) {
    // bin_power of both spectra, Re^2 + Im^2 in double precision, guarded.
    const double ref_re = re_at[0];
    const double ref_im = im_at[0];
    const double eval_re = re_at[1];
    const double eval_im = im_at[1];
    const double ref_arg = (ref_re * ref_re + ref_im * ref_im) + kLogGuard;
    const double eval_arg = (eval_re * eval_re + eval_im * eval_im) + kLogGuard;
    logs[2 * static_cast<size_t>(i)] = ref_arg;
    logs[2 * static_cast<size_t>(i) + 1] = eval_arg;
    some_equal |= ref_arg == eval_arg;
    re_at += stride;
    im_at -= stride;
  }
  take_logs<1>(logs.data(), bins, some_equal);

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
  return frame_terms(frame_bin_sum, frame_band_sum, walk.coverage);
}

void lsd_frames(const LsdWalk& walk, const float* spectra, int lanes, int lane, int n_fft,
                int frames, LsdFrame* out) {
#if defined(TARVIK_FRAMES_SIDE_BY_SIDE)
  if (frames == 4) {
    lsd_four_frames(walk, spectra, lanes, lane, n_fft, out);
    return;
  }
  if (frames == 2) {
    lsd_two_frames(walk, spectra, lanes, lane, n_fft, out);
    return;
  }
#endif
  for (int f = 0; f < frames; ++f) out[f] = lsd_frame(walk, spectra, lanes, lane + 2 * f, n_fft);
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
