#include "analysis/band_sets.h"

#include <cstddef>

#include "analysis/limits.h"

namespace tarvik {

const BandSetTable crit_band_sets = {{
    {100, 200, 300, 400, 510, 630, 770, 920, 1080, 1270, 1480, 1720, 2000,
     2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 40000},
    {3750, 7300, 16000, 40000},
    {16000, 40000},
    {8000, 40000},
    {100, 4000, 7500, 9600, 12800, 16000, 40000},
    {100, 4000, 8000, 14000, 15000, 16000, 40000},
}};

PreparedBandSet prepare_band_set(int32_t band_set, float Fs, int16_t l_fft,
                                 const BandSetTable& table) {
  PreparedBandSet prepared;
  prepared.l_fft = l_fft;
  CriticalBandSet& edges = prepared.bands.band_edges;
  edges = table[static_cast<std::size_t>(band_set)];

  // Order test on the stored edges, before the clamp.
  for (int i = 1; i < kMaxBands && edges[0] != 0.0f; ++i) {
    if (edges[i] == 0.0f) break;
    if (!(edges[i] > edges[i - 1])) {
      prepared.fault = BandSetFault::kBadOrder;
      prepared.bad_lower = edges[i - 1];
      prepared.bad_upper = edges[i];
      return prepared;
    }
  }

  // Clamp to half the sampling frequency (exact in single precision).
  const float half_fs = Fs * 0.5f;
  int n_bands = 0;
  while (n_bands < kMaxBands && edges[n_bands] != 0.0f) {
    if (half_fs < edges[n_bands]) {
      edges[n_bands] = half_fs;
      ++prepared.clamped_edges;
    }
    ++n_bands;
  }
  prepared.bands.n_bands = n_bands;
  if (n_bands == 0) {
    prepared.fault = BandSetFault::kNoBands;
    return prepared;
  }

  // Resolution test: the lowest band must span at least two frequency
  // steps of Fs / l_fft.
  const double fs = static_cast<double>(Fs);
  const double lowest_edge = static_cast<double>(edges[0]);
  if (lowest_edge < 2.0 * fs / static_cast<double>(l_fft)) {
    prepared.l_fft = low_16_bits(static_cast<int32_t>(2.0 * fs / lowest_edge));
    prepared.l_fft_raised = true;
  }
  return prepared;
}

}  // namespace tarvik
