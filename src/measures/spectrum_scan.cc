/*
 * Steps a scan from bin 1 past the bands below first_band, adding the width bin by bin as
 * take_band does.
 */
#include "measures/spectrum_scan.h"

#include <cstddef>

namespace tarvik {

SpectrumScan start_spectrum_scan(int16_t first_band, const CriticalBandSet& band_edges,
                                 float bin_width) {
  SpectrumScan scan;
  scan.k = 1;
  scan.f = static_cast<double>(bin_width);
  if (first_band > 0) {
    const double skip_edge = static_cast<double>(band_edges[static_cast<std::size_t>(first_band - 1)]);
    // A bin exactly on the edge belongs below, so it is passed too.
    while (scan.f <= skip_edge) {
      scan.f += static_cast<double>(bin_width);
      ++scan.k;
    }
  }
  return scan;
}

}  // namespace tarvik
