// The tool's vocabulary as a JSON file, for the tools that read the tool's
// output without linking the library (tarvik-results reads the echo of a
// command line by it): made from the same tables the programs use, at
// build time, into tarvik-vocabulary.json.
//
//   {"options": [{"letter": "f" | null, "long": "threads" | null,
//                 "takes_value": true | false, "help": "<help line>",
//                 "default": "<text>" | null,
//                 "batch": "every_pair" | "batch_only" | "refused",
//                 "batch_reason": "<text>" | null}, ...],
//    "trace_columns": ["frame", ...],
//    "sampling_frequencies": [8000, ...]}
//
// Every row of the option table, in its order; "help" is the --help text
// of the option as one line, "default" its default as --help gives it,
// "batch_reason" what tarvik-batch says where it does not take the option.
// "trace_columns" are the per-frame trace's columns before its two per band
// (band_B_reference_energy, band_B_evaluated_energy for band B from 0).
#pragma once

#include <string>

namespace tarvik {

// The file's text, line end included: one option per line.
std::string vocabulary_json();

}  // namespace tarvik
