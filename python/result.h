// What a comparison gives back to Python: the figures, the set-up, the
// notes, the alignment and the frame records, and their Python forms (the
// record's fields, the bands and the frames as NumPy structured arrays).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "note.h"
#include "tarvik/report.h"
#include "tarvik/tarvik.h"

namespace tarvik_python {

namespace py = pybind11;

// The frame records of a run, collected while the GIL is released: one row
// of the trace's columns per frame, as doubles.
struct FrameTable {
  std::vector<std::string> columns;  // frame_trace_columns(): those of tarvik --frames
  std::vector<double> values;        // row after row
  size_t rows = 0;
};

// What compare() and Stream give back: the figures, the set-up they came
// from and whether a VAD chose the frames (the band report says so).
struct Result {
  tarvik::Results results;
  tarvik::Setup setup;
  bool vad_given = false;
  bool mask_given = false;
  std::vector<Note> notes;  // the clamps, the set-up's, then the tool's warnings
  // The module's clamps of the lengths, and the tool's warnings about the
  // inputs (files/warnings.h), for the notes and the record.
  std::vector<tarvik::RunWarning> clamps;
  std::vector<tarvik::RunWarning> input_warnings;
  // The input files of compare_files(), as the JSON record names them.
  std::optional<tarvik::RunRecord> files;
  // The alignment, and with frames=True the frame records.
  bool delay_estimated = false;
  tarvik::DelayEstimate delay_estimate;
  int64_t delay_applied = 0;
  std::shared_ptr<FrameTable> frames;
};

// The records as a NumPy structured array: frame as int64, measured and
// active as bool, the rest as float64 (nan where the frame computed none).
py::object frame_array(const FrameTable& table);

// The alignment as the --json record's delay object.
py::object delay_fields(const Result& r);

// The fields of the command line's --json record for these results, its
// warnings those of a run writing the band report or (`condensed`) the
// condensed line.
py::dict record_fields(const Result& r, bool condensed);

// The bands as a structured array of BandResult records.
py::array band_array(const Result& r);

// The name of a set-up note's kind ("window_raised", ...).
const char* note_kind(tarvik::SetupNote::Kind kind);

// The notes of a finished comparison: the module's clamps of the lengths,
// the set-up's, then the tool's warnings (the same codes and texts as its
// standard error and record): those about the inputs (r.input_warnings),
// then those about every figure computed.
void add_notes(Result& r, const std::vector<tarvik::RunWarning>& clamps);

// The tool's warning about signals of other lengths, named as the module
// names them, added to r.input_warnings.
void warn_lengths(Result& r, int64_t reference_samples, int64_t evaluated_samples);

// A figure of a comparison in which no frame was measured is not a
// measurement: nan then, else the figure.
double measured(const Result& r, double figure);

}  // namespace tarvik_python
