#include "measures/band_energy_ratio.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The two-frame sums are compiled for AVX2 function by function and called
// only where the CPU has it.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && defined(__SSE2__)
#define TARVIK_FOUR_LANES 1
#include <immintrin.h>
#define TARVIK_AVX2_CODE __attribute__((target("avx2")))
#endif

#include "measures/level_math.h"

namespace tarvik {

namespace {

// Walks the bands from band 0, calling band_step(j) for each; band_step
// takes the band's bins from the scan. Tested after each band, so band 0 is
// always walked; the walk ends at the band that leaves it at n_fft/2 or
// beyond.
template <typename BandStep>
void walk_energy_bands(SpectrumScan& walk, int n_fft, BandStep band_step) {
  for (int j = 0; j < kMaxBands; ++j) {
    band_step(j);
    if (!(walk.k < n_fft - walk.k)) break;
  }
}

// The sums of the scaled bin energies of bins first .. first + n - 1 of
// both spectra of a frame, bin after bin (entry t of the reference spectrum
// at s[lanes * t], of the evaluated one at s[lanes * t + 1]). Where the
// machine has two-lane double arithmetic, the reference and the evaluated
// bin go through it side by side: each lane does the scalar operations of
// bin_power, the scaling and the sum, in the same order.
inline void band_sums(const float* s, int lanes, int n_fft, int first, int n, double bin_scale,
                      double& ref_sum, double& eval_sum) {
#if defined(__SSE2__)
  const __m128d scale = _mm_set1_pd(bin_scale);
  __m128d sums = _mm_setzero_pd();  // (reference, evaluated)
  const size_t stride = static_cast<size_t>(lanes);
  const float* re_at = s + stride * static_cast<size_t>(first);
  const float* im_at = s + stride * static_cast<size_t>(n_fft - first);
  for (int i = 0; i < n; ++i) {
    // The two entries of a bin lie side by side: one 64-bit load each.
    const __m128d re = _mm_cvtps_pd(
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(re_at))));
    const __m128d im = _mm_cvtps_pd(
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(im_at))));
    const __m128d power = _mm_add_pd(_mm_mul_pd(re, re), _mm_mul_pd(im, im));
    sums = _mm_add_pd(sums, _mm_mul_pd(power, scale));
    re_at += stride;
    im_at -= stride;
  }
  ref_sum = _mm_cvtsd_f64(sums);
  eval_sum = _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums));
#else
  for (int k = first; k < first + n; ++k) {
    const double ref_re = s[lanes * k];
    const double ref_im = s[lanes * (n_fft - k)];
    const double eval_re = s[lanes * k + 1];
    const double eval_im = s[lanes * (n_fft - k) + 1];
    ref_sum += (ref_re * ref_re + ref_im * ref_im) * bin_scale;
    eval_sum += (eval_re * eval_re + eval_im * eval_im) * bin_scale;
  }
#endif
}

#if defined(TARVIK_FOUR_LANES)
// The same sums for the four spectra of two frames at once (entry t of
// spectrum w at s[lanes * t + w]), one 256-bit lane per spectrum.
TARVIK_AVX2_CODE void band_sums_of_four(const float* s, int lanes, int n_fft, int first, int n,
                                        double bin_scale, double sums_out[4]) {
  const __m256d scale = _mm256_set1_pd(bin_scale);
  __m256d sums = _mm256_setzero_pd();
  const size_t stride = static_cast<size_t>(lanes);
  const float* re_at = s + stride * static_cast<size_t>(first);
  const float* im_at = s + stride * static_cast<size_t>(n_fft - first);
  for (int i = 0; i < n; ++i) {
    const __m256d re = _mm256_cvtps_pd(_mm_loadu_ps(re_at));
    const __m256d im = _mm256_cvtps_pd(_mm_loadu_ps(im_at));
    const __m256d power = _mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im));
    sums = _mm256_add_pd(sums, _mm256_mul_pd(power, scale));
    re_at += stride;
    im_at -= stride;
  }
  _mm256_storeu_pd(sums_out, sums);
}
#endif

// A band's mean bin energy from its sum over n bins; empty bands and bands
// quieter than the floor get the floor (a sum that is not a number stays
// one).
inline double floored_mean(double sum, int n) {
  if (n <= 0) return ENER_FLOOR;
  const double mean = sum / static_cast<double>(n);
  return mean < ENER_FLOOR ? ENER_FLOOR : mean;
}

}  // namespace

void reset_band_energy_ratio(BandEnergyRatio& energies, int16_t l_fft, const SpectrumScan& scan,
                             const CriticalBandSet& band_edges, int n_fft, float bin_width) {
  energies.ener_in.fill(0.0);
  energies.ener_out.fill(0.0);
  const double length = static_cast<double>(l_fft);
  energies.bin_scale = 4.0 / (length * length);

  BandBins& bins = energies.bins;
  bins = BandBins{};
  SpectrumScan walk = scan;
  walk_energy_bands(walk, n_fft, [&](int j) {
    const size_t at = static_cast<size_t>(j);
    bins.first_bin[at] = walk.k;
    take_band(walk, band_edges[at], bin_width, [&](int) { ++bins.bin_count[at]; });
    bins.bands = j + 1;
  });
}

void band_energy_frame(const BandEnergyRatio& energies, const float* spectra, int lanes,
                       int lane, int n_fft, const BandEnergyFrame& frame) {
  const BandBins& bins = energies.bins;
  const float* const s = spectra + lane;
  for (int j = 0; j < bins.bands; ++j) {
    const size_t at = static_cast<size_t>(j);
    const int n = bins.bin_count[at];
    double ref_sum = 0.0;
    double eval_sum = 0.0;
    band_sums(s, lanes, n_fft, bins.first_bin[at], n, energies.bin_scale, ref_sum, eval_sum);
    // Each signal is floored by itself.
    frame.ref_mean[at] = floored_mean(ref_sum, n);
    frame.eval_mean[at] = floored_mean(eval_sum, n);
  }
}

void band_energy_two_frames(const BandEnergyRatio& energies, const float* spectra, int lanes,
                            int lane, int n_fft, const BandEnergyFrame& a,
                            const BandEnergyFrame& b) {
#if defined(TARVIK_FOUR_LANES)
  const BandBins& bins = energies.bins;
  const float* const s = spectra + lane;
  for (int j = 0; j < bins.bands; ++j) {
    const size_t at = static_cast<size_t>(j);
    const int n = bins.bin_count[at];
    double sums[4];
    band_sums_of_four(s, lanes, n_fft, bins.first_bin[at], n, energies.bin_scale, sums);
    a.ref_mean[at] = floored_mean(sums[0], n);
    a.eval_mean[at] = floored_mean(sums[1], n);
    b.ref_mean[at] = floored_mean(sums[2], n);
    b.eval_mean[at] = floored_mean(sums[3], n);
  }
#else
  band_energy_frame(energies, spectra, lanes, lane, n_fft, a);
  band_energy_frame(energies, spectra, lanes, lane + 2, n_fft, b);
#endif
}

void add_band_energy_frame(BandEnergyRatio& energies, const BandEnergyFrame& frame) {
  for (int j = 0; j < energies.bins.bands; ++j) {
    const size_t at = static_cast<size_t>(j);
    energies.ener_in[at] += frame.ref_mean[at];
    energies.ener_out[at] += frame.eval_mean[at];
  }
}

BandRatio finish_band_energy_ratio(const BandEnergyRatio& energies,
                                   const CriticalBandSet& band_edges, int k) {
  BandRatio r;
  r.ratio = energies.ener_out[static_cast<size_t>(k)] / energies.ener_in[static_cast<size_t>(k)];
  r.db = power_to_db(r.ratio);
  r.percent = (r.ratio - 1.0) * 100.0;
  r.lower_edge = k == 0 ? 0.0 : static_cast<double>(band_edges[static_cast<size_t>(k - 1)]);
  r.upper_edge = static_cast<double>(band_edges[static_cast<size_t>(k)]);
  return r;
}

int band_energy_bins(const BandEnergyRatio& energies) {
  int bins = 0;
  for (int j = 0; j < energies.bins.bands; ++j) {
    bins += energies.bins.bin_count[static_cast<size_t>(j)];
  }
  return bins;
}

}  // namespace tarvik
