// The settings of a comparison as the module takes them: the library's
// defaults, what the caller gave in place of them (integers checked, a
// length above the longest clamped with a note), the delay asked of
// compare(), and the library's refusals in the module's terms.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "files/alignment.h"
#include "note.h"
#include "tarvik/report.h"
#include "tarvik/tarvik.h"

namespace tarvik_python {

namespace py = pybind11;

// The settings of a comparison, and the clamps of the lengths taken as the
// longest (length_clamped warnings).
struct Settings {
  tarvik::Settings settings;
  std::vector<tarvik::RunWarning> clamps;
};

// The settings from the keyword arguments; None leaves the library's
// default. Raises ValueError for a value that is not an integer or beyond
// int; the engine checks the ranges when it is set up.
Settings make_settings(double fs, const py::object& frame_length,
                       const py::object& window_length, const py::object& band_set,
                       const py::object& first_band, const py::object& last_band,
                       const py::object& figures, const py::object& threads,
                       const py::object& gate_level);

// The engine's refusal of a sampling frequency, in the module's terms and
// with the frequencies the library takes; any other error as it is.
[[noreturn]] void rethrow_worded(const tarvik::Error& error);

// A Stream on the settings, its refusals worded by rethrow_worded().
std::unique_ptr<tarvik::Stream> make_stream(const tarvik::Settings& settings,
                                            tarvik::StreamInputs inputs);

// compare()'s delay as the files layer's alignment takes it: None
// (estimate only), an integer number of samples (> 0 drops evaluated
// samples, < 0 reference samples) or "auto".
tarvik::DelayRequest delay_asked(const py::object& delay);

}  // namespace tarvik_python
