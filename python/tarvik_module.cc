// The Python module `tarvik`: the engine's figures from arrays of 16-bit
// samples.
//
//   import tarvik
//   r = tarvik.compare(reference, evaluated, 16000, vad=flags)
//   r.seg_snr, r.lsd_bin, r.lsd_band, r.bands, r.band_array
//   r.condensed_line(), r.band_report(words)   # the results file's texts
//
//   s = tarvik.Stream(16000)                   # block form, constant memory
//   for ref, ev in blocks: s.add(ref, ev)
//   r = s.finish()
//
// Every signal, VAD and mask input is a 1-D buffer of int16 values (a NumPy
// array or anything else the buffer protocol gives as int16). Other element
// types are refused, never converted: a float signal has no one 16-bit form.
// The engine runs with the GIL released, so threads can compare several
// pairs at once; the caller's buffers are held (or copied, when strided or
// byte-swapped) before it is released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <limits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/files.h"
#include "tarvik/report.h"
#include "tarvik/tarvik.h"
#include "tarvik/warnings.h"

namespace py = pybind11;

namespace {

bool native_is_little_endian() {
  const uint16_t probe = 1;
  unsigned char first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// The element type of a refused buffer, as a user knows it: NumPy's dtype
// name where there is one, else the buffer's format code.
std::string element_type_name(const py::object& object, const std::string& format) {
  if (py::hasattr(object, "dtype")) return py::str(object.attr("dtype"));
  return "format '" + format + "'";
}

// One input: 1-D int16 values, contiguous in native byte order. The values
// are the caller's own memory, held through its buffer view for as long as
// this object lives, or a copy when the buffer is strided or byte-swapped.
// Built and destroyed with the GIL held; data() may be read without it.
class Int16Input {
 public:
  Int16Input(const py::object& object, const char* name) {
    if (!PyObject_CheckBuffer(object.ptr())) {
      throw py::value_error(std::string(name) + ": an int16 array is needed, not " +
                            std::string(py::str(py::type::of(object).attr("__name__"))));
    }
    info_ = py::reinterpret_borrow<py::buffer>(object).request();
    std::string format = info_.format;
    char order = '@';
    if (!format.empty() && std::strchr("@=<>!", format[0]) != nullptr) {
      order = format[0];
      format.erase(0, 1);
    }
    if (format != "h" || info_.itemsize != 2) {
      const bool signal =
          std::strcmp(name, "reference") == 0 || std::strcmp(name, "evaluated") == 0;
      throw py::value_error(std::string(name) + ": int16 values are needed, not " +
                            element_type_name(object, info_.format) +
                            (signal ? " (no conversion is made; read audio as int16, e.g. "
                                      "soundfile.read(name, dtype='int16'))"
                                    : " (no conversion is made; give 16-bit values as the "
                                      "VAD and mask files hold them)"));
    }
    if (info_.ndim != 1) {
      throw py::value_error(std::string(name) + ": a 1-D array is needed, not " +
                            std::to_string(info_.ndim) + "-D" +
                            (info_.ndim == 2 ? " (take one channel, e.g. x[:, 0])" : ""));
    }
    size_ = static_cast<size_t>(info_.shape[0]);
    const bool swapped = (order == '<' && !native_is_little_endian()) ||
                         ((order == '>' || order == '!') && native_is_little_endian());
    const py::ssize_t stride = info_.strides[0];
    if (!swapped && (stride == 2 || size_ <= 1)) {
      data_ = static_cast<const int16_t*>(info_.ptr);
      return;
    }
    copy_.resize(size_);
    const unsigned char* at = static_cast<const unsigned char*>(info_.ptr);
    for (size_t i = 0; i < size_; ++i, at += stride) {
      unsigned char bytes[2] = {at[0], at[1]};
      if (swapped) std::swap(bytes[0], bytes[1]);
      std::memcpy(&copy_[i], bytes, 2);
    }
    data_ = copy_.data();
  }

  const int16_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  py::buffer_info info_;
  std::vector<int16_t> copy_;
  const int16_t* data_ = nullptr;
  size_t size_ = 0;
};

std::optional<Int16Input> optional_input(const py::object& object, const char* name) {
  if (object.is_none()) return std::nullopt;
  return std::optional<Int16Input>(std::in_place, object, name);
}

// Something the module tells its caller about a comparison: a set-up note
// of the engine, or one about the inputs or figures. Never printed.
struct Note {
  std::string kind;
  std::string text;
};

// An integer setting as the engine takes it, or nothing for None; a value
// beyond int is refused here (the engine's own range checks give the
// message for the rest).
std::optional<int> int_setting(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!py::isinstance<py::int_>(value) && !py::hasattr(value, "__index__")) {
    throw py::value_error(std::string(name) + ": an integer is needed, not " +
                          std::string(py::str(py::type::of(value).attr("__name__"))));
  }
  const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0 || v < INT_MIN || v > INT_MAX) {
    throw py::value_error(std::string(name) + ": " + std::string(py::str(value)) +
                          " is out of range");
  }
  return static_cast<int>(v);
}

// The engine's refusal of a sampling frequency, in the module's terms and
// with the frequencies it takes; any other error as it is.
[[noreturn]] void rethrow_worded(const tarvik::Error& error) {
  if (error.setting() != tarvik::Setting::kSamplingFrequency) throw error;
  char value[32];
  std::snprintf(value, sizeof value, "%g", error.value());
  std::string accepted;
  const size_t count = std::size(tarvik::kSamplingFrequencies);
  for (size_t i = 0; i < count; ++i) {
    accepted += (i == 0 ? "" : i + 1 == count ? " or " : ", ") +
                std::to_string(tarvik::kSamplingFrequencies[i]);
  }
  throw tarvik::Error(error.code(), std::string("fs: ") + value +
                                        " Hz is not taken: the sampling frequency must be " +
                                        accepted + " Hz");
}

// A Stream on the settings, its refusals worded by rethrow_worded().
std::unique_ptr<tarvik::Stream> make_stream(const tarvik::Settings& settings,
                                            tarvik::StreamInputs inputs) {
  try {
    return std::make_unique<tarvik::Stream>(settings, inputs);
  } catch (const tarvik::Error& error) {
    rethrow_worded(error);
  }
}

// A length above the longest frame or window is taken as the longest, as
// the command line's -f and -l take it, with a note.
int clamped_length(int value, const char* name, std::vector<tarvik::RunWarning>& clamps) {
  if (value <= tarvik::kLengthLimit) return value;
  clamps.push_back(tarvik::length_clamped_warning(name, value));
  return tarvik::kLengthLimit;
}

// The settings of a comparison: the library's defaults, and what the caller
// gave in place of them.
struct Settings {
  tarvik::Settings settings;
  std::vector<tarvik::RunWarning> clamps;  // the lengths taken as the longest
};

Settings make_settings(double fs, const py::object& frame_length,
                       const py::object& window_length, const py::object& band_set,
                       const py::object& first_band, const py::object& last_band,
                       const py::object& figures, const py::object& threads,
                       const py::object& gate_level) {
  Settings made;
  tarvik::Settings& s = made.settings;
  s.sampling_frequency = fs;
  if (const auto v = int_setting(frame_length, "frame_length")) {
    s.frame_length = clamped_length(*v, "frame_length", made.clamps);
  }
  if (const auto v = int_setting(window_length, "window_length")) {
    s.window_length = clamped_length(*v, "window_length", made.clamps);
  }
  if (const auto v = int_setting(band_set, "band_set")) s.band_set = *v;
  if (const auto v = int_setting(first_band, "first_band")) s.first_band = *v;
  if (const auto v = int_setting(last_band, "last_band")) s.last_band = *v;
  if (const auto v = int_setting(figures, "figures")) {
    if (*v < 0) {
      throw py::value_error("figures: " + std::to_string(*v) +
                            " is not a combination of BAND_ENERGIES, SEGMENTAL_SNR and "
                            "SPECTRAL_DISTORTION");
    }
    s.figures = static_cast<unsigned>(*v);
  }
  if (const auto v = int_setting(threads, "threads")) s.threads = *v;
  if (!gate_level.is_none()) {
    if (py::isinstance<py::bool_>(gate_level) ||
        (!py::isinstance<py::float_>(gate_level) && !py::isinstance<py::int_>(gate_level))) {
      throw py::value_error("gate_level: a level in dB is needed, not " +
                            std::string(py::str(py::type::of(gate_level).attr("__name__"))));
    }
    s.gate_level = py::cast<double>(gate_level);
  }
  return made;
}

struct FrameTable;

// What compare() and Stream give back: the figures, the set-up they came
// from and whether a VAD chose the frames (the band report says so).
struct Result {
  tarvik::Results results;
  tarvik::Setup setup;
  bool vad_given = false;
  bool mask_given = false;
  std::vector<Note> notes;  // the set-up's, then those about the inputs and figures
  // The tool's warnings about the inputs (tarvik/warnings.h), for the notes
  // and the record.
  std::vector<tarvik::RunWarning> input_warnings;
  std::vector<tarvik::RunWarning> clamps;  // the module's clamps of the lengths
  // The input files of compare_files(), as the JSON record names them.
  std::optional<tarvik::RunRecord> files;
  // compare() only: the alignment, and with frames=True the frame records.
  bool delay_estimated = false;
  tarvik::DelayEstimate delay_estimate;
  int64_t delay_applied = 0;
  std::shared_ptr<FrameTable> frames;
};

// ---------------------------------------------------------------------------
// The alignment and the per-frame records of compare()

// The frame records of a run, collected while the GIL is released: one row
// of the trace's columns per frame, as doubles.
struct FrameTable {
  std::vector<std::string> columns;  // the trace's columns (tarvik --frames)
  std::vector<double> values;        // row after row
  size_t rows = 0;
};

std::vector<std::string> trace_columns(size_t bands) {
  std::vector<std::string> columns = {"frame", "start_s", "measured", "active",
                                      "reference_level_db", "evaluated_level_db", "snr_db",
                                      "snr_weight", "lsd_bin_db", "lsd_band_db"};
  for (size_t b = 0; b < bands; ++b) {
    columns.push_back("band_" + std::to_string(b) + "_reference_energy");
    columns.push_back("band_" + std::to_string(b) + "_evaluated_energy");
  }
  return columns;
}

// The records as a NumPy structured array: frame as int64, measured and
// active as bool, the rest as float64 (nan where the frame computed none).
// One frame's row: its start in seconds counts `offset` samples more (the
// reference's samples the delay dropped).
void record_frame(FrameTable& table, const tarvik::FrameRecord& f, double rate, double offset) {
  std::vector<double>& v = table.values;
  v.push_back(static_cast<double>(f.index));
  v.push_back((static_cast<double>(f.first_sample) + offset) / rate);
  v.push_back(f.measured ? 1.0 : 0.0);
  v.push_back(f.active ? 1.0 : 0.0);
  for (double x : {f.reference_level_db, f.evaluated_level_db, f.snr_db, f.snr_weight,
                   f.lsd_bin_db, f.lsd_band_db}) {
    v.push_back(x);
  }
  for (size_t b = 0; b < f.reference_energy.size(); ++b) {
    v.push_back(f.reference_energy[b]);
    v.push_back(f.evaluated_energy[b]);
  }
  ++table.rows;
}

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

// compare()'s delay: None (estimate only), an integer number of samples
// (> 0 drops evaluated samples, < 0 reference samples) or "auto".
struct DelayAsked {
  bool estimate = true;
  bool apply_estimate = false;
  int64_t samples = 0;
};

DelayAsked delay_asked(const py::object& delay) {
  DelayAsked asked;
  if (delay.is_none()) return asked;
  if (py::isinstance<py::str>(delay)) {
    if (std::string(py::str(delay)) != "auto") {
      throw py::value_error("delay: 'auto', None or a whole number of samples, not " +
                            std::string(py::repr(delay)));
    }
    asked.apply_estimate = true;
    return asked;
  }
  if (py::isinstance<py::bool_>(delay) ||
      (!py::isinstance<py::int_>(delay) && !py::hasattr(delay, "__index__"))) {
    throw py::value_error("delay: 'auto', None or a whole number of samples, not " +
                          std::string(py::repr(delay)));
  }
  asked.estimate = false;
  asked.samples = py::cast<int64_t>(py::reinterpret_steal<py::int_>(PyNumber_Index(delay.ptr())));
  return asked;
}

// The fields of the command line's --json record for these results: the
// library's record itself, read back with Python's json module. Without
// files, the record's inputs and the command line's own fields (tool,
// version, command_line, layout) are left out.
py::dict record_fields(const Result& r, bool condensed) {
  tarvik::RunRecord run = r.files.value_or(tarvik::RunRecord{});
  // The warnings the tool's record holds: those about the inputs, the
  // window's raise after the check of the files, then those about the
  // figures the layout writes.
  run.warnings = r.clamps;
  size_t at = 0;
  while (at < r.input_warnings.size() && r.input_warnings[at].code == "same_input") {
    run.warnings.push_back(r.input_warnings[at++]);
  }
  const tarvik::RunWarning raised = tarvik::window_raised_warning(r.setup);
  if (!raised.code.empty()) run.warnings.push_back(raised);
  run.warnings.insert(run.warnings.end(), r.input_warnings.begin() + static_cast<std::ptrdiff_t>(at),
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

// The notes of a finished comparison: the module's own about the settings,
// the set-up's, then the tool's warnings (the same codes and texts as its
// standard error and record): those about the inputs (r.input_warnings),
// then those about every figure computed.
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

// The tool's warning about signals of other lengths, named as the module
// names them.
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

// A figure of a comparison in which no frame was measured is not a
// measurement.
double measured(const Result& r, double figure) {
  return r.results.frames_measured == 0 ? std::numeric_limits<double>::quiet_NaN() : figure;
}

// Samples per push when compare() feeds whole arrays to the block form: a
// bounded queue, whatever the arrays' length.
constexpr size_t kFeedBlock = size_t{1} << 16;

// An input's samples from some point on.
struct SignalView {
  const int16_t* samples;
  size_t count;
  const int16_t* data() const { return samples; }
  size_t size() const { return count; }
};

template <typename Input>
void push(tarvik::Stream& stream, void (tarvik::Stream::*add)(const int16_t*, size_t),
          const Input* input, size_t from, size_t count) {
  if (input == nullptr || from >= input->size()) return;
  (stream.*add)(input->data() + from, std::min(count, input->size() - from));
}

Result compare(const py::object& reference, const py::object& evaluated, double fs,
               const py::object& vad, const py::object& mask, const py::object& frame_length,
               const py::object& window_length, const py::object& band_set,
               const py::object& first_band, const py::object& last_band,
               const py::object& figures, const py::object& threads, bool frames,
               const py::object& delay, const py::object& gate_level) {
  const Int16Input ref_input(reference, "reference");
  const Int16Input eval_input(evaluated, "evaluated");
  const DelayAsked alignment = delay_asked(delay);
  const std::optional<Int16Input> flags = optional_input(vad, "vad");
  const std::optional<Int16Input> values = optional_input(mask, "mask");
  const Settings settings =
      make_settings(fs, frame_length, window_length, band_set, first_band, last_band, figures,
                    threads, gate_level);

  Result result;
  result.vad_given = flags.has_value();
  result.mask_given = values.has_value();
  size_t aligned_ref = 0;
  size_t aligned_eval = 0;
  {
    py::gil_scoped_release release;
    tarvik::StreamInputs inputs;
    inputs.vad = flags.has_value();
    inputs.mask = values.has_value();
    // The settings are checked here, before the delay estimate.
    const std::unique_ptr<tarvik::Stream> made = make_stream(settings.settings, inputs);
    tarvik::Stream& stream = *made;
    // The signals as the frames see them: the delay's samples dropped at
    // the start of one.
    if (alignment.estimate) {
      result.delay_estimated = true;
      result.delay_estimate =
          tarvik::estimate_delay(ref_input.data(), ref_input.size(), eval_input.data(),
                                 eval_input.size(), settings.settings.sampling_frequency);
    }
    result.delay_applied = alignment.samples;
    if (alignment.apply_estimate && result.delay_estimate.found) {
      result.delay_applied = result.delay_estimate.lag;
    }
    const size_t eval_drop = static_cast<size_t>(std::max<int64_t>(result.delay_applied, 0));
    const size_t ref_drop = static_cast<size_t>(std::max<int64_t>(-result.delay_applied, 0));
    const SignalView ref{ref_input.data() + std::min(ref_drop, ref_input.size()),
                         ref_input.size() - std::min(ref_drop, ref_input.size())};
    const SignalView eval{eval_input.data() + std::min(eval_drop, eval_input.size()),
                          eval_input.size() - std::min(eval_drop, eval_input.size())};
    aligned_ref = ref.size();
    aligned_eval = eval.size();
    if (frames) {
      auto table = std::make_shared<FrameTable>();
      table->columns = trace_columns(stream.setup().bands.size());
      const double rate = stream.setup().sampling_frequency;
      const double offset = static_cast<double>(ref_drop);
      stream.set_frame_record_observer([table, rate, offset](const tarvik::FrameRecord& f) {
        record_frame(*table, f, rate, offset);
      });
      result.frames = table;
    }
    // The flags are one per frame: few enough to give at once.
    if (flags) stream.add_vad(flags->data(), flags->size());
    const Int16Input* mask_input = values ? &*values : nullptr;
    const size_t longest =
        std::max({ref.size(), eval.size(), mask_input ? mask_input->size() : size_t{0}});
    for (size_t at = 0; at < longest; at += kFeedBlock) {
      push(stream, &tarvik::Stream::add_reference, &ref, at, kFeedBlock);
      push(stream, &tarvik::Stream::add_evaluated, &eval, at, kFeedBlock);
      push(stream, &tarvik::Stream::add_mask, mask_input, at, kFeedBlock);
    }
    result.results = stream.finish();
    result.setup = stream.setup();
  }
  // What the tool warns about the alignment: a lag it did not drop, an
  // inverted polarity it estimated.
  if (result.delay_estimated && !alignment.apply_estimate) {
    const tarvik::RunWarning lag =
        tarvik::delay_warning(result.delay_estimate, result.setup.sampling_frequency);
    if (!lag.code.empty()) result.input_warnings.push_back(lag);
  }
  if (result.delay_estimated) {
    const tarvik::RunWarning inverted = tarvik::inverted_warning(result.delay_estimate);
    if (!inverted.code.empty()) result.input_warnings.push_back(inverted);
  }
  warn_lengths(result, static_cast<int64_t>(aligned_ref), static_cast<int64_t>(aligned_eval));
  add_notes(result, settings.clamps);
  return result;
}

// A file name as the operating system takes it: str (with Python's own
// encoding of names, surrogate escapes included), bytes or os.PathLike.
std::string file_name(const py::object& name, const char* argument) {
  try {
    return py::bytes(py::module_::import("os").attr("fsencode")(name));
  } catch (py::error_already_set&) {
    throw py::value_error(std::string(argument) + ": a file name is needed, not " +
                          std::string(py::str(py::type::of(name).attr("__name__"))));
  }
}

Result compare_files(const py::object& reference, const py::object& evaluated, double fs,
                     const py::object& vad, const py::object& mask,
                     const py::object& frame_length, const py::object& window_length,
                     const py::object& band_set, const py::object& first_band,
                     const py::object& last_band, const py::object& figures,
                     const py::object& threads, bool frames, const py::object& delay,
                     const py::object& gate_level) {
  const DelayAsked alignment = delay_asked(delay);
  tarvik::FilePair names;
  names.reference = file_name(reference, "reference");
  names.evaluated = file_name(evaluated, "evaluated");
  if (!vad.is_none()) names.vad = file_name(vad, "vad");
  if (!mask.is_none()) names.mask = file_name(mask, "mask");
  const Settings settings =
      make_settings(fs, frame_length, window_length, band_set, first_band, last_band, figures,
                    threads, gate_level);

  Result result;
  result.vad_given = !vad.is_none();
  result.mask_given = !mask.is_none();
  tarvik::FileRunOptions options;
  if (alignment.apply_estimate) {
    options.delay = tarvik::FileRunOptions::kAuto;
  } else if (!alignment.estimate) {
    options.delay = tarvik::FileRunOptions::kSamples;
    options.delay_samples = alignment.samples;
  }
  std::shared_ptr<FrameTable> table;
  tarvik::FileComparison compared;
  {
    py::gil_scoped_release release;
    try {
      if (frames) {
        // The columns follow from the set-up, and the starts from the delay
        // applied, both known at the end: the starts are kept in samples.
        table = std::make_shared<FrameTable>();
        options.frame_observer = [table](const tarvik::FrameRecord& f) {
          record_frame(*table, f, 1.0, 0.0);
        };
      }
      compared = tarvik::compare_files(names, settings.settings, options);
    } catch (const tarvik::Error& error) {
      rethrow_worded(error);
    }
  }
  result.results = compared.results;
  result.setup = compared.setup;
  result.files = compared.inputs;
  result.delay_estimated = compared.inputs.delay.estimated;
  result.delay_estimate = compared.inputs.delay.estimate;
  result.delay_applied = compared.inputs.delay.applied;
  if (table) {
    table->columns = trace_columns(result.setup.bands.size());
    // Frames start where the reference's dropped samples end.
    const int64_t dropped = result.delay_applied < 0 ? -result.delay_applied : 0;
    const size_t width = table->columns.size();
    for (size_t row = 0; row < table->rows; ++row) {
      double& start = table->values[row * width + 1];
      start = (start + static_cast<double>(dropped)) / result.setup.sampling_frequency;
    }
    result.frames = table;
  }
  // The files layer tells the lengths, with the files' names.
  result.input_warnings = compared.coded_warnings;
  add_notes(result, settings.clamps);
  return result;
}

// The block form for Python: a Stream behind a lock, so that threads sharing
// one object (with the GIL released) take their turns.
class PyStream {
 public:
  PyStream(const Settings& settings, bool vad, bool mask)
      : vad_(vad), mask_(mask), settings_clamps_(settings.clamps) {
    tarvik::StreamInputs inputs;
    inputs.vad = vad;
    inputs.mask = mask;
    stream_ = make_stream(settings.settings, inputs);
  }

  void add(const py::object& reference, const py::object& evaluated, const py::object& vad,
           const py::object& mask) {
    const std::optional<Int16Input> ref = optional_input(reference, "reference");
    const std::optional<Int16Input> eval = optional_input(evaluated, "evaluated");
    const std::optional<Int16Input> flags = optional_input(vad, "vad");
    const std::optional<Int16Input> values = optional_input(mask, "mask");
    py::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Calls without values first: the stream refuses an input it was not
    // set up for, or any after finish(), before anything is taken, so that
    // a call that fails leaves it as it was and can be made again.
    stream_->add(nullptr, nullptr, 0);
    if (flags) stream_->add_vad(flags->data(), 0);
    if (values) stream_->add_mask(values->data(), 0);
    if (flags) stream_->add_vad(flags->data(), flags->size());
    if (values) stream_->add_mask(values->data(), values->size());
    if (ref) stream_->add_reference(ref->data(), ref->size());
    if (eval) stream_->add_evaluated(eval->data(), eval->size());
  }

  Result results(bool finish) {
    Result r;
    r.vad_given = vad_;
    r.mask_given = mask_;
    tarvik::StreamCounts counts;
    {
      py::gil_scoped_release release;
      const std::lock_guard<std::mutex> lock(mutex_);
      r.results = finish ? stream_->finish() : stream_->results();
      r.setup = stream_->setup();
      counts = stream_->counts();
    }
    // Before finish() whether the lengths will differ is not known.
    if (finish) warn_lengths(r, counts.reference_samples, counts.evaluated_samples);
    add_notes(r, settings_clamps_);
    return r;
  }

  tarvik::StreamCounts counts() {
    py::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(mutex_);
    return stream_->counts();
  }

  const tarvik::Setup& setup() const { return stream_->setup(); }

 private:
  bool vad_;
  bool mask_;
  std::vector<tarvik::RunWarning> settings_clamps_;
  std::mutex mutex_;
  std::unique_ptr<tarvik::Stream> stream_;
};

std::string float_text(double value) { return py::str(py::float_(value)); }

}  // namespace

PYBIND11_MODULE(tarvik, m) {
  m.doc() =
      "Energy gain per critical band, level-weighted segmental SNR and log spectral\n"
      "distortion of an evaluated signal against its reference signal, from int16\n"
      "arrays: the same figures, to the last digit, as the tarvik command line.";
  m.attr("__version__") = tarvik::version();
  m.attr("BAND_ENERGIES") = static_cast<int>(tarvik::kBandEnergies);
  m.attr("SEGMENTAL_SNR") = static_cast<int>(tarvik::kSegmentalSnr);
  m.attr("SPECTRAL_DISTORTION") = static_cast<int>(tarvik::kSpectralDistortion);
  m.attr("ALL_FIGURES") = static_cast<int>(tarvik::kAllFigures);

  py::register_exception<tarvik::Error>(m, "Error", PyExc_ValueError);
  PYBIND11_NUMPY_DTYPE(tarvik::BandResult, band, lower_edge_hz, upper_edge_hz, reference_energy,
                       evaluated_energy, ratio, db, percent);

  py::class_<tarvik::BandResult>(m, "Band", "One critical band of the results.")
      .def_readonly("band", &tarvik::BandResult::band)
      .def_readonly("lower_edge_hz", &tarvik::BandResult::lower_edge_hz)
      .def_readonly("upper_edge_hz", &tarvik::BandResult::upper_edge_hz)
      .def_readonly("reference_energy", &tarvik::BandResult::reference_energy,
                    "Sum over the counted frames of the reference's floored mean bin energy.")
      .def_readonly("evaluated_energy", &tarvik::BandResult::evaluated_energy)
      .def_readonly("ratio", &tarvik::BandResult::ratio,
                    "evaluated_energy / reference_energy (nan when both are 0).")
      .def_readonly("db", &tarvik::BandResult::db, "10 log10(ratio + 0.00001).")
      .def_readonly("percent", &tarvik::BandResult::percent, "(ratio - 1) x 100.")
      .def("__repr__", [](const tarvik::BandResult& b) {
        return "Band(band=" + std::to_string(b.band) +
               ", lower_edge_hz=" + float_text(b.lower_edge_hz) +
               ", upper_edge_hz=" + float_text(b.upper_edge_hz) + ", db=" + float_text(b.db) +
               ", percent=" + float_text(b.percent) + ")";
      });

  py::class_<Note>(m, "Note", "Something the set-up decided, or a fact about the inputs or "
                             "figures that the command line would warn about.")
      .def_readonly("kind", &Note::kind,
                    "'window_raised', 'edges_clamped', 'no_distortion_bins', 'length_clamped', "
                    "'lengths_differ', 'no_frame_measured', 'no_frame_active' or "
                    "'precision_limit'.")
      .def_readonly("text", &Note::text, "One line, its line end included (the set-up's "
                                         "notes as the command line prints them).")
      .def("__repr__", [](const Note& n) {
        return "Note(kind='" + n.kind + "', text=" + std::string(py::repr(py::str(n.text))) +
               ")";
      });

  py::class_<tarvik::Setup>(m, "Setup", "The set-up that follows from the settings.")
      .def_readonly("sampling_frequency", &tarvik::Setup::sampling_frequency)
      .def_readonly("frame_length", &tarvik::Setup::frame_length)
      .def_readonly("window_length", &tarvik::Setup::window_length,
                    "After the default and the raise.")
      .def_readonly("transform_size", &tarvik::Setup::transform_size)
      .def_readonly("bin_width", &tarvik::Setup::bin_width)
      .def_readonly("preroll_length", &tarvik::Setup::preroll_length)
      .def_readonly("band_set", &tarvik::Setup::band_set)
      .def_readonly("first_band", &tarvik::Setup::first_band)
      .def_readonly("last_band", &tarvik::Setup::last_band)
      .def_readonly("figures", &tarvik::Setup::figures)
      .def_readonly("distortion_bins", &tarvik::Setup::distortion_bins)
      .def_readonly("distortion_bands", &tarvik::Setup::distortion_bands)
      .def_readonly("band_energy_bins", &tarvik::Setup::band_energy_bins)
      .def_property_readonly("notes", [](const tarvik::Setup& setup) {
        std::vector<Note> notes;
        for (const tarvik::SetupNote& n : setup.notes) notes.push_back({note_kind(n.kind), n.text});
        return notes;
      });

  py::class_<Result>(m, "Result", "The figures of one comparison.")
      .def_property_readonly(
          "seg_snr", [](const Result& r) { return measured(r, r.results.seg_snr); },
          "Level-weighted segmental SNR in dB (nan when no frame was measured).")
      .def_property_readonly(
          "lsd_bin",
          [](const Result& r) { return measured(r, static_cast<double>(r.results.lsd_bin)); },
          "Log spectral distortion averaged over the bins, dB (single precision; nan when no "
          "frame was measured).")
      .def_property_readonly(
          "lsd_band",
          [](const Result& r) { return measured(r, static_cast<double>(r.results.lsd_band)); },
          "Log spectral distortion averaged over the bands, dB (single precision; nan when no "
          "frame was measured).")
      .def_property_readonly("frames_read", [](const Result& r) { return r.results.frames_read; })
      .def_property_readonly("frames_measured",
                             [](const Result& r) { return r.results.frames_measured; })
      .def_property_readonly("frames_active",
                             [](const Result& r) { return r.results.frames_active; })
      .def_property_readonly("figures", [](const Result& r) { return r.results.figures; })
      .def_property_readonly("vad_given", [](const Result& r) { return r.vad_given; })
      .def_property_readonly("bands", [](const Result& r) { return r.results.bands; },
                             "Every band of the set as Band records; a band no counted frame "
                             "reached has both energies 0.")
      .def_property_readonly("band_array", &band_array,
                             "The bands as a NumPy structured array (pandas.DataFrame(...) "
                             "takes it as it is).")
      .def_property_readonly("setup", [](const Result& r) { return r.setup; })
      .def_property_readonly(
          "frames",
          [](const Result& r) { return r.frames ? frame_array(*r.frames) : py::object(py::none()); },
          "frames=True: one record per frame read, with the columns of the "
          "command line's --frames trace (nan where the frame computed no value); else None.")
      .def_property_readonly("delay", &delay_fields,
                             "The alignment, as the --json record's delay object: "
                             "applied (samples dropped) and estimate (None with an explicit "
                             "delay).")
      .def_property_readonly("notes", [](const Result& r) { return r.notes; },
                             "A clamped length, the set-up's notes (a raised window length, "
                             "clamped band edges, a distortion range without bins), then the "
                             "command line's warnings about the inputs and figures, with the "
                             "codes and texts of its JSON record (a lag, an inverted "
                             "polarity, signals of different lengths, no frame measured or "
                             "active, digital silence, more frames than the sums keep "
                             "accurate); nothing is printed.")
      .def("condensed_line",
           [](const Result& r) { return tarvik::format_condensed_line(r.results); },
           "The results file's condensed line (the command line's -m layout), as the tool "
           "writes it also when no frame was measured.")
      .def(
          "band_report",
          [](const Result& r, const std::vector<std::string>& words,
             std::optional<bool> vad_given) {
            return tarvik::format_band_report(words, vad_given.value_or(r.vad_given), r.results);
          },
          py::arg("command_words") = std::vector<std::string>(),
          py::arg("vad_given") = py::none(),
          "The results file's band report, with command_words as its command-line echo "
          "(vad_given defaults to whether a VAD chose the frames).")
      .def("as_dict", &record_fields, py::arg("condensed") = false,
           "The fields of the command line's --json record of these results (settings, "
           "frames, seg_snr, lsd_bin, lsd_band, bands, delay, warnings; inputs too from "
           "compare_files()), with None where the record holds null. The warnings are those "
           "of a run writing the band report, or with condensed=True the condensed line "
           "(-m).")
      .def("__repr__", [](const Result& r) {
        return "Result(seg_snr=" + float_text(measured(r, r.results.seg_snr)) +
               ", lsd_bin=" + float_text(measured(r, static_cast<double>(r.results.lsd_bin))) +
               ", lsd_band=" +
               float_text(measured(r, static_cast<double>(r.results.lsd_band))) +
               ", frames_read=" + std::to_string(r.results.frames_read) +
               ", frames_measured=" + std::to_string(r.results.frames_measured) +
               ", frames_active=" + std::to_string(r.results.frames_active) + ", bands=" +
               std::to_string(r.results.bands.size()) + ")";
      });

  m.def("compare", &compare, py::arg("reference"), py::arg("evaluated"), py::arg("fs"),
        py::kw_only(), py::arg("vad") = py::none(), py::arg("mask") = py::none(),
        py::arg("frame_length") = py::none(), py::arg("window_length") = py::none(),
        py::arg("band_set") = py::none(), py::arg("first_band") = py::none(),
        py::arg("last_band") = py::none(),
        py::arg("figures") = py::none(), py::arg("threads") = py::none(),
        py::arg("frames") = false, py::arg("delay") = py::none(),
        py::arg("gate_level") = py::none(),
        "Compares an evaluated signal with its reference signal.\n\n"
        "reference, evaluated: 1-D int16 arrays of samples at fs Hz (8000, 16000, 32000\n"
        "  or 48000); frames are taken while both signals last.\n"
        "vad: int16 flags, one per frame (nonzero = active): the band energies then\n"
        "  count active frames only.\n"
        "mask: int16 values, one per sample from the first frame on: a frame is measured\n"
        "  when the first value of its stretch is 1.\n"
        "frame_length, window_length: samples (None = 20 ms, and the frame length;\n"
        "  above 4096: 4096, with a note), as the command line's -f and -l.\n"
        "band_set 0..5, first_band 0..25, last_band: as the command line's -k, -b, -c.\n"
        "figures: a combination of BAND_ENERGIES, SEGMENTAL_SNR, SPECTRAL_DISTORTION;\n"
        "  a figure not wanted is nan (its bands list empty).\n"
        "threads: 1..256 threads analyse the frames (as --threads), the same figures.\n"
        "A setting left at None is the library's default (tarvik::Settings).\n"
        "frames: True gives result.frames, one record per frame read (a NumPy\n"
        "  structured array with the columns of the command line's --frames trace).\n"
        "delay: None estimates the lag between the signals (result.delay) and drops\n"
        "  nothing; N > 0 drops the first N evaluated samples, N < 0 the first -N\n"
        "  reference samples (the vad and mask belong to the aligned frames);\n"
        "  'auto' drops what the estimate found.\n"
        "gate_level: dB (as --gate-level): frames whose reference level is below it\n"
        "  are not measured, as a mask value of 0 leaves them out; None gates none.\n\n"
        "The result's notes say what the command line would warn about, with its\n"
        "codes and texts (delay, inverted, lengths_differ, nothing_measured,\n"
        "silent_frames, ...: the JSON record's warnings).\n"
        "Invalid settings and inputs that end too early raise tarvik.Error (a\n"
        "ValueError); arrays that are not 1-D int16 raise ValueError.");

  m.def("compare_files", &compare_files, py::arg("reference"), py::arg("evaluated"),
        py::arg("fs"), py::kw_only(), py::arg("vad") = py::none(), py::arg("mask") = py::none(),
        py::arg("frame_length") = py::none(), py::arg("window_length") = py::none(),
        py::arg("band_set") = py::none(), py::arg("first_band") = py::none(),
        py::arg("last_band") = py::none(), py::arg("figures") = py::none(),
        py::arg("threads") = py::none(), py::arg("frames") = false,
        py::arg("delay") = py::none(), py::arg("gate_level") = py::none(),
        "Compares two signal files as the command line does, read by its own reader:\n"
        "headerless PCM (signed 16-bit little-endian, mono) or audio files libsndfile\n"
        "reads, which must hold mono 16-bit PCM at fs; names of pipes (/dev/fd/N) too.\n"
        "vad, mask: the names of a VAD file and a mask file (headerless 16-bit values).\n"
        "The settings, frames, delay and gate_level are those of compare(). The files\n"
        "are read block by block, in constant memory.\n\n"
        "A file that cannot be opened, read or used raises tarvik.Error with the command\n"
        "line's text; its warnings are notes with the codes and texts of compare()'s\n"
        "(the files named as -i and -o name them); the result's as_dict() holds the\n"
        "record's inputs too.");

  py::class_<PyStream>(m, "Stream",
                       "The block form: successive blocks of any size, the same figures as one "
                       "compare() call on the whole arrays.")
      .def(py::init([](double fs, bool vad, bool mask, const py::object& frame_length,
                       const py::object& window_length, const py::object& band_set,
                       const py::object& first_band, const py::object& last_band,
                       const py::object& figures, const py::object& threads,
                       const py::object& gate_level) {
             return std::make_unique<PyStream>(
                 make_settings(fs, frame_length, window_length, band_set, first_band,
                               last_band, figures, threads, gate_level),
                 vad, mask);
           }),
           py::arg("fs"), py::kw_only(), py::arg("vad") = false, py::arg("mask") = false,
           py::arg("frame_length") = py::none(), py::arg("window_length") = py::none(),
           py::arg("band_set") = py::none(), py::arg("first_band") = py::none(),
        py::arg("last_band") = py::none(),
           py::arg("figures") = py::none(), py::arg("threads") = py::none(),
           py::arg("gate_level") = py::none(),
           "vad, mask: whether VAD flags and mask values will be given (through add()).")
      .def("add", &PyStream::add, py::arg("reference") = py::none(),
           py::arg("evaluated") = py::none(), py::kw_only(), py::arg("vad") = py::none(),
           py::arg("mask") = py::none(),
           "Gives the next samples of either signal, VAD flags or mask values, each any "
           "number (the signals need not come in equal blocks).")
      .def("results", [](PyStream& s) { return s.results(false); },
           "The figures of the frames processed so far.")
      .def("finish", [](PyStream& s) { return s.results(true); },
           "The figures of every whole frame, and the end of the stream: a later add() or "
           "finish() raises tarvik.Error. Raises tarvik.Error, leaving the stream open, when "
           "a signal ended inside the pre-roll or a whole frame lacks its VAD flag or mask "
           "values (the message gives the counts given and needed).")
      .def_property_readonly("setup", &PyStream::setup, py::return_value_policy::copy)
      .def("counts", [](PyStream& s) {
        const tarvik::StreamCounts c = s.counts();
        py::dict d;
        d["reference_samples"] = c.reference_samples;
        d["evaluated_samples"] = c.evaluated_samples;
        d["vad_flags"] = c.vad_flags;
        d["mask_values"] = c.mask_values;
        d["unused_vad_flags"] = c.unused_vad_flags;
        d["unused_mask_values"] = c.unused_mask_values;
        return d;
      }, "What was given so far, and how much of the VAD and mask is not yet used.");
}
