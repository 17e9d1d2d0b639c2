// Log spectral distortion between the reference and evaluated spectra.
//
// Per measured frame, over the bands first_band .. last_band, each bin's
// log difference d = log10(P_ref + 0.00001) - log10(P_eval + 0.00001) of the
// unscaled bin powers gives two figures in dB: sqrt(100 mean(d^2)) over all
// bins visited, and sqrt(100 mean over bands of the band's mean d^2), which
// weights every band alike and counts a band without bins as undistorted.
// Both are summed over the run and divided by the measured-frame count.
#pragma once

#include <array>
#include <cstdint>

#include "analysis/band_sets.h"
#include "measures/level_math.h"
#include "measures/spectrum_scan.h"

namespace tarvik {

struct LogSpectralDistortion {
  float lsd_bin_acc = 0.0f;
  float lsd_band_acc = 0.0f;
  // Measured frames, from kCountStart: the averages' divisor, grown by 1.0
  // in single precision per frame, so an empty run gives 0, not 0 / 0.
  float frame_count = kCountStart;
};

// Bins and bands that one frame's walk visits; the same for every frame.
struct LsdCoverage {
  int bins = 0;
  int bands = 0;
};

// The bins of each band the distortion walk visits. The walk depends only
// on the settings, so a run makes it once.
struct LsdWalk {
  LsdCoverage coverage;
  std::array<int, kMaxBands> first_bin{};  // first bin of the i-th band visited
  std::array<int, kMaxBands> bin_count{};  // its bins (may be 0)
};

// What one measured frame adds: its two distortions in dB (not a number
// when its walk visits no bin, or no band).
struct LsdFrame {
  double bin_term = 0.0;
  double band_term = 0.0;
};

void reset_lsd(LogSpectralDistortion& lsd);

// The walk from the scan set-up over the bands first_band .. last_band.
LsdWalk make_lsd_walk(const SpectrumScan& scan, const CriticalBandSet& band_edges,
                      float bin_width, int n_fft, int16_t first_band, int16_t last_band);

// The distortions of one measured frame from its two packed spectra of
// n_fft entries, interleaved as the transforms leave them: entry t of the
// reference spectrum at spectra[lanes * t + lane], of the evaluated one at
// spectra[lanes * t + lane + 1]. Two logarithms per bin visited.
LsdFrame lsd_frame(const LsdWalk& walk, const float* spectra, int lanes, int lane, int n_fft);

// The distortions of two or four measured frames whose spectra lie side by
// side, as the four- and eight-lane transforms leave them: entry t of frame
// f's reference spectrum at spectra[lanes * t + lane + 2f], of its evaluated
// one at spectra[lanes * t + lane + 2f + 1], for f = 0 .. frames - 1 (frames
// 2 with lanes 4, or 4 with lanes 8 and lane 0). The frames go through
// 128- or 256-bit lanes side by side, each lane with the operations of
// lsd_frame on the same values in the same order, so both give the same
// bits; the logarithms are the same calls on the same arguments, except
// that a bin whose two arguments are equal takes one logarithm for both.
// Writes out[0 .. frames - 1]. Needs the CPU's AVX2 (lanes_available()
// says kFourLane).
void lsd_frames(const LsdWalk& walk, const float* spectra, int lanes, int lane, int n_fft,
                int frames, LsdFrame* out);

// Adds one frame's distortions to the run sums; frames are added in their
// order.
void add_lsd_frame(LogSpectralDistortion& lsd, const LsdFrame& frame);

// How many bins and bands the walk visits with these settings. A figure
// whose count is 0 is not a number.
LsdCoverage lsd_coverage(const SpectrumScan& scan, const CriticalBandSet& band_edges,
                         float bin_width, int n_fft, int16_t first_band, int16_t last_band);

struct LsdResult {
  float lsd_bin = 0.0f;
  float lsd_band = 0.0f;
};

// Each accumulator divided by frame_count, stored in single precision.
LsdResult finish_lsd(const LogSpectralDistortion& lsd);

}  // namespace tarvik
