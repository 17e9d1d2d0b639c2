// The checks of a run's files: against each other before the run (an
// output that is an input), and the inputs' lengths after it; and the
// inputs as the JSON record names them. Failures throw RunFailure with the
// tool's own text; warnings are given to the client (files/warnings.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/run_files.h"
#include "tarvik/report.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// Before the run, once every file is open. Throws RunFailure when the
// results text file or the JSON record file is the same file (device and
// inode) as an input, when the two are one file, or when one is the
// other's journal name (NAME-journal). Returns the warnings (same_input:
// -i and -o are the same file).
std::vector<RunWarning> check_files_before_run(const RunFiles& files);

// Once the readers are made: a regular WAV, RF64, AIFF, AU, Wave64 or CAF
// file whose header claims more samples than the file has room for.
// libsndfile then decodes what the file holds, which is measured; the warning
// (header_length_warning) is returned. Where it decodes less than that
// (some headers' sizes make it take none), the figures would not be the
// file's: throws RunFailure "Unusable <role> file: NAME: its header claims
// C samples, the file holds H, and the decoder reads D of them\n".
std::vector<RunWarning> check_header_lengths(const RunFiles& files);

// After the frame loop, each warning given to `warn` as soon as it is
// known (a pipe read on for the next check may still fail with a read
// error): the two signals differ in length by more than one frame; the VAD
// or mask file holds data for more than one frame beyond what the run used
// (the pre-roll counted as used). Pipes are read on far enough to tell.
// The signals' lengths are those of the aligned pair: `delay_applied` (as
// Alignment::applied) names the --delay that shortened one of them.
void check_inputs_after_run(RunFiles& files, const Setup& setup, const Results& results,
                            const std::function<void(const RunWarning&)>& warn,
                            int64_t delay_applied = 0);

// The inputs as the JSON record names them (a pipe's length once it has
// been read to its end).
void describe_inputs(RunFiles& files, RunRecord& record);

}  // namespace tarvik
