// The frame loop: the spine of a run.
#pragma once

#include <cstdint>
#include <cstdio>

#include "analysis/analysis_buffers.h"
#include "analysis/band_sets.h"
#include "measures/log_spectral_distortion.h"
#include "measures/seg_snr.h"
#include "measures/spectrum_scan.h"
#include "run/run_settings.h"

namespace tarvik {

// Everything a run accumulates over its frames.
struct RunAccumulators {
  BandEnergies energies;
  SegSnr snr;
  LogSpectralDistortion lsd;
  float frame_count = 0.01f;  // measured frames, from 0.01
  int32_t frame_number = 0;   // frames read
};

// Streams both signal files frame by frame after the pre-roll: the evaluated
// file is read first, and a short read of either ends the loop normally.
// Every frame read is shown on the progress line, placed and slid on; a
// frame whose first mask value is 1 (always, without a mask file) is
// measured, and a measured frame with a nonzero VAD value (always, without a
// VAD file) is counted for the band energies. Prints "\n Done.\n\n" at the
// end. Throws RunFailure on a short VAD or mask file and on a read error.
void run_frames(const RunSettings& settings, const BandSet& bands, AnalysisBuffers& buffers,
                RunAccumulators& acc, std::FILE* console);

}  // namespace tarvik
