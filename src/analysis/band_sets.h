// Critical band sets and the analysis sizes derived from them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "run/run_settings.h"

namespace tarvik {

// Most bands a set can hold.
constexpr int kMaxBands = 25;
// Number of built-in sets.
constexpr int kBandSetCount = 6;

// Upper band edges in Hz, strictly increasing; a 0.0 entry ends the set
// (a set without one has 25 bands). Band k spans from edge k-1 (0 Hz for
// band 0) up to edge k.
using CriticalBandSet = std::array<float, kMaxBands>;

// The six built-in sets. Every set's last edge is 40000 Hz, above half of
// every accepted sampling frequency, so after the clamp to Fs/2 the last
// band of every set ends exactly at Fs/2.
extern const std::array<CriticalBandSet, kBandSetCount> crit_band_sets;

// The chosen set, fitted to the sampling frequency.
struct BandSet {
  CriticalBandSet band_edges{};  // clamped to Fs/2
  int n_bands = 0;               // leading non-zero edges, 1..25
};

// Selects set settings.band_set from `table`, tests its order, clamps its
// edges to Fs/2 and raises settings.l_fft when the lowest band would span
// fewer than two frequency steps of Fs/l_fft (printing the two warning lines
// on `console`). Throws RunFailure on a badly ordered or empty set.
BandSet prepare_band_set(RunSettings& settings, std::FILE* console,
                         const std::array<CriticalBandSet, kBandSetCount>& table = crit_band_sets);

// Transform order and size for a window length.
struct TransformSize {
  int log2_n_fft = 0;   // 2..12 in a run
  int n_fft = 1;        // smallest power of two not below l_fft
  float bin_width = 0;  // Fs / n_fft, Hz
};

TransformSize derive_transform_size(int16_t l_fft, float Fs);

}  // namespace tarvik
