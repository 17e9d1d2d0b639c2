// The --json record of a completed run, appended to its record file.
#pragma once

#include <string>
#include <vector>

#include "run/run_settings.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// Appends the run's record to settings.json_file (nothing without --json)
// in a single write on the O_APPEND descriptor, so that runs appending to
// one file at the same time never interleave their lines. Throws
// RunFailure when the record cannot be written whole.
void append_run_record(const RunSettings& settings, const std::vector<std::string>& words,
                       const Setup& setup, const Results& results);

}  // namespace tarvik
