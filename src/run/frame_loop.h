// The frame loop over the input files: the spine of a run.
#pragma once

#include <cstdio>

#include "run/run_settings.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// Reads the pre-roll from both signal files, reference first, and gives it
// to the engine. Throws RunFailure when a file is too short.
void read_preroll(const RunSettings& settings, Engine& engine);

// Streams both signal files frame by frame after the pre-roll: the evaluated
// file is read first, and a short read of either ends the loop normally.
// Every frame read is shown on the progress line and given to the engine
// with its gates: measured when its first mask value is 1 (always, without a
// mask file), active when its VAD value is nonzero (always, without a VAD
// file). Prints "\n Done.\n\n" at the end. Throws RunFailure on a short VAD
// or mask file and on a read error.
void run_frames(const RunSettings& settings, Engine& engine, std::FILE* console);

}  // namespace tarvik
