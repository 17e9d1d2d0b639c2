// tarvik: the results file's two layouts and the JSON record of a run,
// formatted as strings from a run's results. What the tool appends, a
// client can format the same way, byte for byte.
//
//   tarvik::Results r = stream.finish();
//   std::string line = tarvik::format_condensed_line(r);   // "  2.91,\t26.262024,\t29.501648\n"
//
// Nothing here writes a file or prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarvik/tarvik.h"

namespace tarvik {

// The condensed line
//   "%6.2f,\t%f,\t%f\n"   (seg_snr, lsd_bin, lsd_band)
// A figure that is not a number is written as "nan".
std::string format_condensed_line(const Results& results);

// The band report: the command-line echo (every word followed by a blank,
// its control characters written as \n, \r, \t or \xHH),
// the frame selection line ("Only ACTIVE" with a VAD file, else "all"), one
// line per band while the band's reference energy sum is nonzero, and the
// separator of 110 hyphens between two empty lines.
std::string format_band_report(const std::vector<std::string>& words, bool vad_given,
                               const Results& results);

// One input file as the JSON record names it.
struct RecordInput {
  bool given = false;       // false: the record holds null (no -v, no -s)
  std::string name;         // as given on the command line
  int64_t bytes = -1;       // file size; -1 (null) when not a regular file
  std::string format;       // signals only: "raw", "wav", ...
  int64_t samples = -1;     // signals only; -1 (null) when not known
};

// The alignment of the signals as the JSON record gives it.
struct RecordDelay {
  bool estimated = false;  // false: "estimate" is null (--delay N)
  DelayEstimate estimate;
  int64_t applied = 0;     // samples dropped: > 0 of the evaluated signal, < 0 of the reference
};

// The worst-case computation length a run records when none is given (the
// command line's -w), in frames.
constexpr int kDefaultWorstCaseLength = 50;

// A value a warning is about, written in the record beside its code and
// text under `name`.
struct WarningValue {
  enum Type { kInteger, kNumber, kText, kFlag };
  std::string name;
  Type type = kInteger;
  int64_t integer = 0;
  double number = 0;  // not finite: null
  std::string text;
  bool flag = false;
};

// One warning of a run: a stable code ("delay"), the text the tool shows
// for it (one line, without "tarvik: warning: " and the line end) and the
// values it names. The files layer (files/warnings.h) words them and lists the codes.
struct RunWarning {
  std::string code;
  std::string text;
  std::vector<WarningValue> values;

  RunWarning& with(const std::string& name, int64_t value);
  RunWarning& with(const std::string& name, double value);
  RunWarning& with(const std::string& name, const std::string& value);
  RunWarning& with_flag(const std::string& name, bool value);
};

// What the JSON record says of a run beside its set-up and results.
struct RunRecord {
  std::vector<std::string> command_line;  // argv, the program name first
  bool condensed = false;                 // the results file got the condensed line
  RecordInput reference, evaluated, vad, mask;
  int worst_case_length = kDefaultWorstCaseLength;
  RecordDelay delay;
  // The record's "warnings", in the order the tool told them.
  std::vector<RunWarning> warnings;
};

// The JSON record's line (JSON Lines), line end included, laid out as
// doc/tarvik.schema.json describes. Numbers are written with 17
// significant digits, so that each reads back as the same double; values
// that are not finite are written as null. Strings are UTF-8: a byte that
// does not belong to a valid UTF-8 sequence is written as the escape of
// the lone surrogate U+DC00 + byte, so that no name is lost. A run in which
// no frame was measured has null figures (the results file shows 0 there).
std::string format_run_record(const RunRecord& run, const Setup& setup, const Results& results);

// A string as the JSON record writes it: quoted, '"' and '\\' escaped,
// control characters as \u00XX, and the bytes outside valid UTF-8 as
// above. For a client that writes fields of its own beside the record's.
std::string format_json_string(const std::string& text);

}  // namespace tarvik
