// The results text file's two layouts, formatted from a run's results: the
// condensed distortion line (-m) and the band report.
#pragma once

#include <string>
#include <vector>

#include "tarvik/tarvik.h"

namespace tarvik {

// The condensed line
//   "%6.2f,\t%f,\t%f\n"   (seg_snr, lsd_bin, lsd_band)
// A figure that is not a number is written as "nan".
std::string format_condensed_line(const Results& results);

// The band report: the command-line echo (every word followed by a blank,
// its control characters written as \n, \r, \t or \xHH),
// the frame selection line ("Only ACTIVE" with a VAD file, else "all"), one
// line per band while the band's reference energy sum is nonzero, and the
// separator of 110 hyphens between two empty lines.
std::string format_band_report(const std::vector<std::string>& words, bool vad_given,
                               const Results& results);

}  // namespace tarvik
