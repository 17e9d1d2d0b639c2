// The spectrum scan: the walk over the bins of both packed spectra of a
// frame by frequency, band by band, shared by the band energies and the log
// spectral distortion. A bin whose frequency equals a band's upper edge
// belongs to that band. Bin 0 (the constant term) is never taken.
#pragma once

#include <cstdint>

#include "analysis/band_sets.h"

namespace tarvik {

// Position of the walk: bin k, whose frequency f = k * bin_width is kept
// exactly by adding the single-precision bin width once per bin.
struct SpectrumScan {
  int k = 1;
  double f = 0.0;
};

// The scan set up for a frame: at the first bin above the upper edge of band
// first_band - 1 (bin 1 when first_band <= 0). It depends only on the
// settings, so a run sets it up once.
SpectrumScan start_spectrum_scan(int16_t first_band, const CriticalBandSet& band_edges,
                                 float bin_width);

// Takes every bin with f <= upper_edge, calling take_bin(k) for each, and
// leaves the scan at the first bin above the edge. Re X(k) lies at x[k] and
// Im X(k) at x[n_fft - k]; at k = n_fft/2 both are the one real Nyquist term.
template <typename TakeBin>
inline void take_band(SpectrumScan& scan, float upper_edge, float bin_width, TakeBin take_bin) {
  const double edge = static_cast<double>(upper_edge);
  while (scan.f <= edge) {
    take_bin(scan.k);
    ++scan.k;
    scan.f += static_cast<double>(bin_width);
  }
}

// Power of bin k of a packed spectrum, Re^2 + Im^2 in double precision from
// the single-precision entries. At k = n_fft/2 both positions hold the one
// real Nyquist term, so its square counts twice.
inline double bin_power(const float* x, int n_fft, int k) {
  const double re = x[k];
  const double im = x[n_fft - k];
  return re * re + im * im;
}

}  // namespace tarvik
