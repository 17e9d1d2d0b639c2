#include "measures/spectrum_scan.h"

#include "measures/level_math.h"

namespace tarvik {

SpectrumScan start_spectrum_scan(int16_t first_band, const CriticalBandSet& band_edges,
                                 float bin_width) {
  SpectrumScan scan;
  scan.k = 1;
  scan.f = static_cast<double>(bin_width);
  if (first_band > 0) {
    const double skip_edge = static_cast<double>(band_edges[static_cast<size_t>(first_band - 1)]);
    while (scan.f <= skip_edge) {
      scan.f += static_cast<double>(bin_width);
      ++scan.k;
    }
  }
  return scan;
}

void reset_band_energies(BandEnergies& energies, int16_t l_fft) {
  energies.ener_in.fill(0.0);
  energies.ener_out.fill(0.0);
  const double length = static_cast<double>(l_fft);
  energies.bin_scale = 4.0 / (length * length);
}

void accumulate_band_energies(BandEnergies& energies, const AnalysisBuffers& buffers,
                              const SpectrumScan& scan, const CriticalBandSet& band_edges) {
  const int n_fft = buffers.transform.n_fft;
  const float bin_width = buffers.transform.bin_width;
  const float* ref = buffers.ref_spectrum.data();
  const float* eval = buffers.eval_spectrum.data();
  const double bin_scale = energies.bin_scale;

  SpectrumScan walk = scan;
  for (int j = 0; j < kMaxBands; ++j) {
    double ref_sum = 0.0;
    double eval_sum = 0.0;
    int n = 0;
    take_band(walk, band_edges[static_cast<size_t>(j)], bin_width, [&](int k) {
      ref_sum += bin_power(ref, n_fft, k) * bin_scale;
      eval_sum += bin_power(eval, n_fft, k) * bin_scale;
      ++n;
    });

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
    energies.ener_in[static_cast<size_t>(j)] += ref_mean;
    energies.ener_out[static_cast<size_t>(j)] += eval_mean;

    // Tested after the band: band 0 is always walked.
    if (!(walk.k < n_fft - walk.k)) break;
  }
}

BandRatio band_ratio(const BandEnergies& energies, const CriticalBandSet& band_edges, int k) {
  BandRatio r;
  r.ratio = energies.ener_out[static_cast<size_t>(k)] / energies.ener_in[static_cast<size_t>(k)];
  r.db = power_to_db(r.ratio);
  r.percent = (r.ratio - 1.0) * 100.0;
  r.lower_edge = k == 0 ? 0.0 : static_cast<double>(band_edges[static_cast<size_t>(k - 1)]);
  r.upper_edge = static_cast<double>(band_edges[static_cast<size_t>(k)]);
  return r;
}

}  // namespace tarvik
