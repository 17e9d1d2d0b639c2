// One whole run of the tool, from the banner to the closing line end.
#pragma once

#include <cstdio>

namespace tarvik {

// Prints the banner and the start-up output on `console`, runs the frame
// loop and appends the report to the results file; then writes on `warnings`
// what the figures leave unsaid (see run_warnings.h). Throws RunFailure on
// any failure; the caller prints it and chooses the exit status.
void run_tarvik(int argc, const char* const* argv, std::FILE* console,
                std::FILE* warnings = stderr);

}  // namespace tarvik
