// The --json record of a completed run, appended to its record file.
#pragma once

#include <string>
#include <vector>

#include "run/run_settings.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// Appends the run's record to settings.json_file (nothing without --json)
// with append_whole: locked, in one write, rolled back when it fails, so
// that runs appending to one file at the same time never interleave their
// lines and no partial line stays behind. Throws RunFailure when the record
// cannot be written whole.
void append_run_record(const RunSettings& settings, const std::vector<std::string>& words,
                       const Setup& setup, const Results& results);

}  // namespace tarvik
