// The --json record of a completed run.
#pragma once

#include <string>
#include <vector>

#include "run/run_settings.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// The run's record for settings.json_file, one line; empty without --json.
std::string run_record_line(const RunSettings& settings, const std::vector<std::string>& words,
                            const Setup& setup, const Results& results);

}  // namespace tarvik
