#include "measures/band_energy_ratio.h"

#if defined(__SSE2__)
#include <emmintrin.h>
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
// both spectra, bin after bin. Where the machine has two-lane double
// arithmetic, the reference and the evaluated bin go through it side by
// side: each lane does the scalar operations of bin_power, the scaling and
// the sum, in the same order.
inline void band_sums(const float* ref, const float* eval, int n_fft, int first, int n,
                      double bin_scale, double& ref_sum, double& eval_sum) {
#if defined(__SSE2__)
  const __m128d scale = _mm_set1_pd(bin_scale);
  __m128d sums = _mm_setzero_pd();  // (reference, evaluated)
  for (int k = first; k < first + n; ++k) {
    const __m128d re = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(ref + k), _mm_load_ss(eval + k)));
    const __m128d im = _mm_cvtps_pd(
        _mm_unpacklo_ps(_mm_load_ss(ref + n_fft - k), _mm_load_ss(eval + n_fft - k)));
    const __m128d power = _mm_add_pd(_mm_mul_pd(re, re), _mm_mul_pd(im, im));
    sums = _mm_add_pd(sums, _mm_mul_pd(power, scale));
  }
  ref_sum = _mm_cvtsd_f64(sums);
  eval_sum = _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums));
#else
  for (int k = first; k < first + n; ++k) {
    ref_sum += bin_power(ref, n_fft, k) * bin_scale;
    eval_sum += bin_power(eval, n_fft, k) * bin_scale;
  }
#endif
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

void band_energy_frame(const BandEnergyRatio& energies, const float* ref, const float* eval,
                       int n_fft, BandEnergyFrame& frame) {
  const double bin_scale = energies.bin_scale;
  const BandBins& bins = energies.bins;

  for (int j = 0; j < bins.bands; ++j) {
    const size_t at = static_cast<size_t>(j);
    const int first = bins.first_bin[at];
    const int n = bins.bin_count[at];
    double ref_sum = 0.0;
    double eval_sum = 0.0;
    band_sums(ref, eval, n_fft, first, n, bin_scale, ref_sum, eval_sum);

    // Empty bands and bands quieter than the floor get the floor; each
    // signal is floored by itself.
    double ref_mean = ENER_FLOOR;
    double eval_mean = ENER_FLOOR;
    if (n > 0) {
      ref_mean = ref_sum / static_cast<double>(n);
      eval_mean = eval_sum / static_cast<double>(n);
      if (ref_mean < ENER_FLOOR) ref_mean = ENER_FLOOR;
      if (eval_mean < ENER_FLOOR) eval_mean = ENER_FLOOR;
    }
    frame.ref_mean[at] = ref_mean;
    frame.eval_mean[at] = eval_mean;
  }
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
