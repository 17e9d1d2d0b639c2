#include "result.h"

#include <cstring>
#include <limits>
#include <utility>

#include "files/file_comparison.h"
#include "files/warnings.h"

namespace tarvik_python {

// The records as a NumPy structured array: frame as int64, measured and
// active as bool, the rest as float64 (nan where the frame computed none).
py::object frame_array(const FrameTable& table) {
  py::module_ np = py::module_::import("numpy");
  py::list fields;
  for (const std::string& c : table.columns) {
    const char* type = c == "frame" ? "<i8" : (c == "measured" || c == "active") ? "?" : "<f8";
    fields.append(py::make_tuple(c, type));
  }
  py::object array = np.attr("zeros")(table.rows, np.attr("dtype")(fields));
  py::array_t<double> matrix({static_cast<py::ssize_t>(table.rows),
                              static_cast<py::ssize_t>(table.columns.size())});
  if (!table.values.empty()) {
    std::memcpy(matrix.mutable_data(), table.values.data(), table.values.size() * sizeof(double));
  }
  for (size_t c = 0; c < table.columns.size(); ++c) {
    py::object column = matrix[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                              py::int_(c))];
    array[py::str(table.columns[c])] = column;
  }
  return array;
}

py::object delay_fields(const Result& r) {
  py::dict d;
  d["applied"] = r.delay_applied;
  if (!r.delay_estimated) {
    d["estimate"] = py::none();
    return std::move(d);
  }
  const tarvik::DelayEstimate& e = r.delay_estimate;
  py::dict estimate;
  estimate["found"] = e.found;
  estimate["lag"] = e.found ? py::object(py::int_(e.lag)) : py::object(py::none());
  estimate["correlation"] = e.correlation;
  estimate["correlation_at_zero"] = e.correlation_at_zero;
  estimate["inverted"] = e.found ? py::object(py::bool_(e.inverted)) : py::object(py::none());
  estimate["samples"] = e.samples;
  estimate["max_lag"] = e.max_lag;
  d["estimate"] = estimate;
  return std::move(d);
}

// The fields of the command line's --json record for these results: the
// library's record itself, read back with Python's json module. Without
// files, the record's inputs and the command line's own fields (tool,
// version, command_line, layout) are left out.
py::dict record_fields(const Result& r, bool condensed) {
  tarvik::RunRecord run = r.files.value_or(tarvik::RunRecord{});
  // The warnings the tool's record holds: the clamps, those about the
  // inputs with the window's raise after the check of the files, then those
  // about the figures the layout writes.
  run.warnings = r.clamps;
  size_t at = 0;
  while (at < r.input_warnings.size() && r.input_warnings[at].code == "same_input") {
    run.warnings.push_back(r.input_warnings[at++]);
  }
  const tarvik::RunWarning raised = tarvik::window_raised_warning(r.setup);
  if (!raised.code.empty()) run.warnings.push_back(raised);
  run.warnings.insert(run.warnings.end(),
                      r.input_warnings.begin() + static_cast<std::ptrdiff_t>(at),
                      r.input_warnings.end());
  for (const tarvik::RunWarning& w : tarvik::results_warnings(
           r.setup, r.results, tarvik::layout_figures(condensed), r.vad_given)) {
    run.warnings.push_back(w);
  }
  run.vad.given = r.vad_given;
  run.mask.given = r.mask_given;
  if (!r.files) {
    run.delay.estimated = r.delay_estimated;
    run.delay.estimate = r.delay_estimate;
    run.delay.applied = r.delay_applied;
  }
  const std::string line = tarvik::format_run_record(run, r.setup, r.results);
  py::dict record = py::module_::import("json").attr("loads")(line);
  for (const char* key : {"tool", "version", "command_line", "layout"}) {
    PyDict_DelItemString(record.ptr(), key);
  }
  if (!r.files) PyDict_DelItemString(record.ptr(), "inputs");
  return record;
}

// The bands as a structured array. Field by field into zeroed records, so
// that the padding between the band number and the doubles is 0 too and
// equal results give equal bytes.
py::array band_array(const Result& r) {
  const std::vector<tarvik::BandResult>& bands = r.results.bands;
  py::array_t<tarvik::BandResult> array(static_cast<py::ssize_t>(bands.size()));
  tarvik::BandResult* out = array.mutable_data();
  std::memset(static_cast<void*>(out), 0, bands.size() * sizeof(tarvik::BandResult));
  for (size_t i = 0; i < bands.size(); ++i) {
    out[i].band = bands[i].band;
    out[i].lower_edge_hz = bands[i].lower_edge_hz;
    out[i].upper_edge_hz = bands[i].upper_edge_hz;
    out[i].reference_energy = bands[i].reference_energy;
    out[i].evaluated_energy = bands[i].evaluated_energy;
    out[i].ratio = bands[i].ratio;
    out[i].db = bands[i].db;
    out[i].percent = bands[i].percent;
  }
  return std::move(array);
}

const char* note_kind(tarvik::SetupNote::Kind kind) {
  switch (kind) {
    case tarvik::SetupNote::kWindowRaised:
      return "window_raised";
    case tarvik::SetupNote::kEdgesClamped:
      return "edges_clamped";
    case tarvik::SetupNote::kNoDistortionBins:
      return "no_distortion_bins";
  }
  return "";
}

// The notes of a finished comparison: the set-up's first, then what the
// command line warns about on the same inputs. `settings_notes` are the
// module's own about the settings.
void add_notes(Result& r, const std::vector<tarvik::RunWarning>& clamps) {
  r.clamps = clamps;
  r.notes.clear();
  for (const tarvik::RunWarning& w : clamps) r.notes.push_back({w.code, w.text + "\n"});
  for (const tarvik::SetupNote& n : r.setup.notes) r.notes.push_back({note_kind(n.kind), n.text});
  for (const tarvik::RunWarning& w : r.input_warnings) r.notes.push_back({w.code, w.text + "\n"});
  for (const tarvik::RunWarning& w :
       tarvik::results_warnings(r.setup, r.results, r.results.figures, r.vad_given)) {
    r.notes.push_back({w.code, w.text + "\n"});
  }
}

void warn_lengths(Result& r, int64_t reference_samples, int64_t evaluated_samples) {
  const int64_t frame = r.setup.frame_length;
  const int64_t difference = reference_samples > evaluated_samples
                                 ? reference_samples - evaluated_samples
                                 : evaluated_samples - reference_samples;
  if (difference > frame) {
    r.input_warnings.push_back(tarvik::lengths_warning(frame, r.setup.sampling_frequency,
                                                       {"reference", reference_samples, true},
                                                       {"evaluated", evaluated_samples, true}));
  }
}

double measured(const Result& r, double figure) {
  return r.results.frames_measured == 0 ? std::numeric_limits<double>::quiet_NaN() : figure;
}

}  // namespace tarvik_python
