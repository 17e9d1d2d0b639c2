// Checks of the input files that catch runs whose figures would mean
// nothing: a results or record file that is an input (refused before
// anything is written), and warnings on standard error for inputs that do
// not belong together.
#pragma once

#include <cstdio>

#include "run/run_settings.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// Before the run. Throws RunFailure when the results text file (-t) or the
// JSON record file (--json) is the same file (device and inode) as an input
// (-i, -o, -v, -s), or when the two are one file; warns on `warnings` when
// -i and -o are the same file.
void check_files_before_run(const RunSettings& settings, std::FILE* warnings);

// After the frame loop, on `warnings`: the two signals differ in length by
// more than one frame; the VAD or mask file holds data for more than one
// frame beyond what the run used (the pre-roll counted as used). Pipes are
// read on far enough to tell.
void check_inputs_after_run(const RunSettings& settings, const Setup& setup,
                            const Results& results, std::FILE* warnings);

}  // namespace tarvik
