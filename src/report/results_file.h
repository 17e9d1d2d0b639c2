// The results text file: appended to once at the end of a completed run,
// either with the condensed distortion line (-m) or with the band report.
#pragma once

#include <cstdio>

#include "analysis/band_sets.h"
#include "measures/spectrum_scan.h"
#include "run/run_settings.h"

namespace tarvik {

// The finished figures of a run.
struct RunResults {
  double seg_snr = 0.0;
  float lsd_bin = 0.0f;
  float lsd_band = 0.0f;
  const BandEnergies* energies = nullptr;
};

// Writes the condensed line
//   "%6.2f,\t%f,\t%f\n"   (seg_snr, lsd_bin, lsd_band)
// to `out`. A figure that is not a number is written as "nan".
void write_condensed_line(std::FILE* out, const RunResults& results);

// Writes the band report to `out`: the command-line echo (every word followed
// by a blank), the frame selection line, one line per band while the band's
// reference energy sum is nonzero, and the separator of 110 hyphens.
void write_band_report(std::FILE* out, int argc, const char* const* argv, bool vad_given,
                       const BandSet& bands, const BandEnergies& energies);

// Appends the report that settings.short_report selects to the results file,
// then flushes and closes it. Throws RunFailure when writing, flushing or
// closing fails, so that a lost report is never taken for a success.
void write_report(RunSettings& settings, int argc, const char* const* argv,
                  const BandSet& bands, const RunResults& results);

}  // namespace tarvik
