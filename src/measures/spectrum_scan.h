// The spectrum scan and the band energy ratio.
//
// The scan walks the bins of both packed spectra of a frame by frequency,
// band by band: a bin whose frequency equals a band's upper edge belongs to
// that band. Bin 0 (the constant term) is never taken. The band energy ratio
// sums, over the counted frames, each band's mean bin energy (floored at
// ENER_FLOOR) per signal, and reports the ratio of the two run sums.
#pragma once

#include <array>
#include <cstdint>

#include "analysis/analysis_buffers.h"
#include "analysis/band_sets.h"

namespace tarvik {

// Floor of a band's mean energy: the single-precision 0.03, widened.
constexpr double ENER_FLOOR = static_cast<double>(0.03f);

// Slots of the per-band sums: room for more bands than any set has, so the
// slot after the last band that received energy is always zero.
constexpr int kEnergySlots = 27;

// Position of the walk: bin k, whose frequency f = k * bin_width is kept
// exactly by adding the single-precision bin width once per bin.
struct SpectrumScan {
  int k = 1;
  double f = 0.0;
};

// The scan set up for a frame: at the first bin above the upper edge of band
// first_band - 1 (bin 1 when first_band <= 0).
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

// Per-band run sums of the floored mean bin energies.
struct BandEnergies {
  std::array<double, kEnergySlots> ener_in{};   // reference signal
  std::array<double, kEnergySlots> ener_out{};  // evaluated signal
  double bin_scale = 0.0;                       // 4 / (l_fft * l_fft)
};

// Clears the sums and sets bin_scale from the final window length (not the
// transform size).
void reset_band_energies(BandEnergies& energies, int16_t l_fft);

// Adds one counted frame: walks the bands from band 0, starting from a copy
// of `scan`, until a band leaves the walk at n_fft/2 or beyond.
void accumulate_band_energies(BandEnergies& energies, const AnalysisBuffers& buffers,
                              const SpectrumScan& scan, const CriticalBandSet& band_edges);

// The run's figures for one band.
struct BandRatio {
  double ratio = 0;        // ener_out / ener_in
  double db = 0;           // 10 log10(ratio + 0.00001)
  double percent = 0;      // (ratio - 1) * 100
  double lower_edge = 0;   // Hz: 0 for band 0, else the upper edge of band k-1
  double upper_edge = 0;   // Hz
};

BandRatio band_ratio(const BandEnergies& energies, const CriticalBandSet& band_edges, int k);

}  // namespace tarvik
