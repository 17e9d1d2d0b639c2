// Critical band sets: the built-in table, and the chosen set fitted to the
// sampling frequency.
#pragma once

#include <array>
#include <cstdint>

#include "analysis/limits.h"

namespace tarvik {

// Upper band edges in Hz, strictly increasing; a 0.0 entry ends the set
// (a set without one has 25 bands). Band k spans from edge k-1 (0 Hz for
// band 0) up to edge k.
using CriticalBandSet = std::array<float, kMaxBands>;
using BandSetTable = std::array<CriticalBandSet, kBandSetCount>;

// The six built-in sets. Every set's last edge is 40000 Hz, above half of
// every accepted sampling frequency, so after the clamp to Fs/2 the last
// band of every set ends exactly at Fs/2.
extern const BandSetTable crit_band_sets;

// The chosen set, fitted to the sampling frequency.
struct BandSet {
  CriticalBandSet band_edges{};  // clamped to Fs/2
  int n_bands = 0;               // leading non-zero edges, 1..25
};

// What preparing a set can find wrong with it.
enum class BandSetFault { kNone, kBadOrder, kNoBands };

struct PreparedBandSet {
  BandSetFault fault = BandSetFault::kNone;
  // kBadOrder: the first pair of stored edges out of order.
  float bad_lower = 0.0f;
  float bad_upper = 0.0f;

  BandSet bands;
  int clamped_edges = 0;  // edges lowered to Fs/2
  int16_t l_fft = 0;      // the window length, raised where needed
  bool l_fft_raised = false;
};

// Selects set `band_set` (0..5) from `table`, tests its order, clamps its
// edges to Fs/2 and raises l_fft when the lowest band would span fewer than
// two frequency steps of Fs/l_fft: l_fft becomes 2 Fs / lowest edge,
// truncated. The test is strict, made once, and not repeated after the
// raise.
PreparedBandSet prepare_band_set(int32_t band_set, float Fs, int16_t l_fft,
                                 const BandSetTable& table = crit_band_sets);

}  // namespace tarvik
