// The machine-readable record of one completed run: one JSON object on one
// line (JSON Lines), laid out as doc/tarvik.schema.json describes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarvik/tarvik.h"

namespace tarvik {

// One input file as the record names it.
struct RecordInput {
  bool given = false;       // false: the record holds null (no -v, no -s)
  std::string name;         // as given on the command line
  int64_t bytes = -1;       // file size; -1 (null) when not a regular file
  std::string format;       // signals only: "raw", "wav", ...
  int64_t samples = -1;     // signals only; -1 (null) when not known
};

struct RunRecord {
  std::vector<std::string> command_line;  // argv, the program name first
  bool condensed = false;                 // the results file got the condensed line
  RecordInput reference, evaluated, vad, mask;
  int worst_case_length = 50;
};

// The record's line, line end included. Numbers are written with 17
// significant digits, so that each reads back as the same double; values
// that are not finite are written as null. Strings are UTF-8: a byte that
// does not belong to a valid UTF-8 sequence is written as the escape of
// the lone surrogate U+DC00 + byte, so that no name is lost.
std::string format_run_record(const RunRecord& run, const Setup& setup, const Results& results);

}  // namespace tarvik
