// The band energy ratio.
//
// Over the counted frames (measured and active), each band's mean bin
// energy is summed per signal, floored at ENER_FLOOR; a band's figure is the
// ratio of the evaluated to the reference run sum, in dB and in per cent.
// The bin energy is the bin power scaled by 4 / l_fft^2, so that a sine of
// amplitude A filling the window gives about A^2 in its band.
#pragma once

#include <array>
#include <cstdint>

#include "analysis/band_sets.h"
#include "measures/spectrum_scan.h"

namespace tarvik {

// Floor of a band's mean energy: the single-precision 0.03, widened.
constexpr double ENER_FLOOR = static_cast<double>(0.03f);

// Slots of the per-band sums: room for more bands than any set has, so the
// slot after the last band that received energy is always zero.
constexpr int kEnergySlots = 27;

// The bins of each band that a counted frame's walk takes. The walk depends
// only on the settings, so a run makes it once.
struct BandBins {
  int bands = 0;                           // bands walked, from band 0
  std::array<int, kMaxBands> first_bin{};  // first bin of band j
  std::array<int, kMaxBands> bin_count{};  // bins of band j (may be 0)
};

// Per-band run sums of the floored mean bin energies.
struct BandEnergyRatio {
  std::array<double, kEnergySlots> ener_in{};   // reference signal
  std::array<double, kEnergySlots> ener_out{};  // evaluated signal
  double bin_scale = 0.0;                       // 4 / (l_fft * l_fft)
  BandBins bins;                                // the walk of every frame
};

// Clears the sums, sets bin_scale from the final window length (not the
// transform size) and makes the walk: the bands from band 0, starting from
// `scan`, until a band leaves the walk at n_fft/2 or beyond.
void reset_band_energy_ratio(BandEnergyRatio& energies, int16_t l_fft, const SpectrumScan& scan,
                             const CriticalBandSet& band_edges, int n_fft, float bin_width);

// What one counted frame adds: each walked band's floored mean bin energy
// of both signals, in two arrays of bins.bands entries that the caller
// provides (a frame in flight keeps only the bands walked).
struct BandEnergyFrame {
  double* ref_mean = nullptr;
  double* eval_mean = nullptr;
};

// The band means of one counted frame from its two packed spectra of n_fft
// entries, interleaved as the pair transform leaves them: entry t of the
// reference spectrum at spectra[lanes * t + lane], of the evaluated one at
// spectra[lanes * t + lane + 1] (lanes 2 and lane 0 for a pair of spectra).
// Each band's bins of both spectra, in the walk's order.
void band_energy_frame(const BandEnergyRatio& energies, const float* spectra, int lanes,
                       int lane, int n_fft, const BandEnergyFrame& frame);

// The band means of two counted frames a and b from four interleaved
// spectra: entry t of a's reference and evaluated and b's reference and
// evaluated spectra at spectra[lanes * t + lane] .. [lanes * t + lane + 3]
// (lanes 4 and lane 0 for the four-lane transform). The four sums of a bin
// go through 256-bit lanes side by side, each lane with the operations of
// band_energy_frame in the same order, so both give the same bits. Needs
// the CPU's AVX2 (lanes_available() says kFourLane).
void band_energy_two_frames(const BandEnergyRatio& energies, const float* spectra, int lanes,
                            int lane, int n_fft, const BandEnergyFrame& a,
                            const BandEnergyFrame& b);

// Adds one frame's band means to the run sums; frames are added in their
// order.
void add_band_energy_frame(BandEnergyRatio& energies, const BandEnergyFrame& frame);

// The run's figures for one band.
struct BandRatio {
  double ratio = 0;        // ener_out / ener_in
  double db = 0;           // 10 log10(ratio + 0.00001)
  double percent = 0;      // (ratio - 1) * 100
  double lower_edge = 0;   // Hz: 0 for band 0, else the upper edge of band k-1
  double upper_edge = 0;   // Hz
};

BandRatio finish_band_energy_ratio(const BandEnergyRatio& energies,
                                   const CriticalBandSet& band_edges, int k);

// How many bins one counted frame's walk (made by reset_band_energy_ratio)
// takes.
int band_energy_bins(const BandEnergyRatio& energies);

}  // namespace tarvik
