// Warnings about figures that look like measurements but are not, written
// to standard error after the frame loop. Standard output and the results
// file are left as they are.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tarvik/tarvik.h"

namespace tarvik {

// What the report of a run with these results leaves unsaid, one line per
// fault, each beginning "tarvik: warning: " (results_warnings; run_pair
// tells them itself at the end of a run):
//   - no frame entered the figures printed (no whole frame after the
//     pre-roll, every frame masked, or with a VAD file every measured frame
//     inactive);
//   - the band report's scan starts beyond the set's last band below half
//     the sampling frequency, so no band is measured;
//   - the condensed line's figures come from more than kTrustedFrames
//     frames;
//   - the distortion's band range holds no bin: which figure is nan.
// `condensed` tells the layout written (the condensed line, else the band
// report); `vad_given` whether a VAD file gated the band energies.
void warn_about_results(const Setup& setup, const Results& results, bool condensed,
                        bool vad_given, std::FILE* out);

}  // namespace tarvik
