#include "analysis/band_sets.h"

#include <cmath>
#include <string>

#include "run/run_failure.h"

namespace tarvik {

const std::array<CriticalBandSet, kBandSetCount> crit_band_sets = {{
    {100, 200, 300, 400, 510, 630, 770, 920, 1080, 1270, 1480, 1720, 2000,
     2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 40000},
    {3750, 7300, 16000, 40000},
    {16000, 40000},
    {8000, 40000},
    {100, 4000, 7500, 9600, 12800, 16000, 40000},
    {100, 4000, 8000, 14000, 15000, 16000, 40000},
}};

BandSet prepare_band_set(RunSettings& settings, std::FILE* console,
                         const std::array<CriticalBandSet, kBandSetCount>& table) {
  BandSet set;
  set.band_edges = table[static_cast<size_t>(settings.band_set)];
  CriticalBandSet& edges = set.band_edges;

  // Order test on the stored edges, before the clamp.
  for (int i = 1; i < kMaxBands && edges[0] != 0.0f; ++i) {
    if (edges[i] == 0.0f) break;
    if (!(edges[i] > edges[i - 1])) {
      char text[128];
      std::snprintf(text, sizeof text,
                    "Warning: execution ended due to Bad Order of Crit Bands (%6.1f, %6.1f)!",
                    static_cast<double>(edges[i - 1]), static_cast<double>(edges[i]));
      throw RunFailure(text);
    }
  }

  // Clamp to half the sampling frequency (exact in single precision).
  const float half_fs = settings.Fs * 0.5f;
  int n_bands = 0;
  while (n_bands < kMaxBands && edges[n_bands] != 0.0f) {
    if (half_fs < edges[n_bands]) edges[n_bands] = half_fs;
    ++n_bands;
  }
  set.n_bands = n_bands;
  if (n_bands == 0) {
    throw RunFailure("Warning: execution terminated becaused No Critical Bands Defined!");
  }

  // Resolution test: the lowest band must span at least two frequency
  // steps of Fs / l_fft. Strict, run once, and not repeated after the raise.
  const double fs = static_cast<double>(settings.Fs);
  const double lowest_edge = static_cast<double>(edges[0]);
  if (lowest_edge < 2.0 * fs / static_cast<double>(settings.l_fft)) {
    settings.l_fft = low_16_bits(static_cast<int32_t>(2.0 * fs / lowest_edge));
    std::fputs("Warning!!: l_fft too short, (unsufficient frequency resolution)\n", console);
    std::fprintf(console, "\t\tl_fft set to the length of %d samples\n\n", settings.l_fft);
  }
  return set;
}

TransformSize derive_transform_size(int16_t l_fft, float Fs) {
  TransformSize size;
  // The 0.5 offset keeps an exact power of two from being doubled.
  size.log2_n_fft =
      static_cast<int>(std::log(static_cast<double>(l_fft) - 0.5) / std::log(2.0)) + 1;
  size.n_fft = 1;
  for (int i = 0; i < size.log2_n_fft; ++i) size.n_fft *= 2;
  size.bin_width = static_cast<float>(static_cast<double>(Fs) / size.n_fft);
  return size;
}

}  // namespace tarvik
