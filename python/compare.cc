/*
 * Python arguments are turned into plain C++ values while the GIL is held, the engine then runs
 * without it, and its figures are gathered into a Result once the GIL is back. Both one-shot
 * functions follow that path and end in add_notes(), which reads the set-up, figures and input
 * warnings, so these must be filled in first. The stream class splits the same work over repeated
 * calls on one engine stream, with a mutex guarding its adds, results and counts.
 */
#include "compare.h"

#include <algorithm>
#include <optional>
#include <string>

#include "files/file_comparison.h"
#include "files/warnings.h"
#include "inputs.h"
#include "tarvik/frame_trace.h"

namespace tarvik_python {

// Inputs and settings are converted before the engine starts, so an argument refused there raises
// without a run. The two signals are needed, while vad and mask may be None and then leave their
// array fields at the defaults.
Result compare(const py::object& reference, const py::object& evaluated, double fs,
               const py::object& vad, const py::object& mask, const py::object& frame_length,
               const py::object& window_length, const py::object& band_set,
               const py::object& first_band, const py::object& last_band,
               const py::object& figures, const py::object& threads, bool frames,
               const py::object& delay, const py::object& gate_level) {
  // These views must outlive the run, since the arrays struct below takes just their pointers and
  // sizes. Being declared outside the block that releases the GIL, they are also destroyed with it
  // held, as buffer views require.
  const Int16Input ref_input(reference, "reference");
  const Int16Input eval_input(evaluated, "evaluated");
  const tarvik::DelayRequest alignment = delay_asked(delay);
  const std::optional<Int16Input> flags = optional_input(vad, "vad");
  const std::optional<Int16Input> values = optional_input(mask, "mask");
  const Settings settings =
      make_settings(fs, frame_length, window_length, band_set, first_band, last_band, figures,
                    threads, gate_level);

  Result result;
  result.vad_given = flags.has_value();
  result.mask_given = values.has_value();
  tarvik::SignalArrays arrays;
  arrays.reference = ref_input.data();
  arrays.reference_count = ref_input.size();
  arrays.evaluated = eval_input.data();
  arrays.evaluated_count = eval_input.size();
  if (flags) {
    arrays.vad = flags->data();
    arrays.vad_count = flags->size();
  }
  if (values) {
    arrays.mask = values->data();
    arrays.mask_count = values->size();
  }
  // The frame records, one row of the trace's columns each.
  tarvik::FrameTraceObserver observer;
  std::shared_ptr<FrameTable> table;
  if (frames) {
    table = std::make_shared<FrameTable>();
    // Runs while the GIL is released, so it may touch C++ data but no Python object. Rows are
    // appended end to end in one flat vector: with 10 columns, row 2 starts at index 20. The
    // capture by reference holds because the table outlives the run.
    observer = [&table](const tarvik::FrameRecord& f, double start_s) {
      const std::vector<double> row = tarvik::frame_trace_values(f, start_s);
      table->values.insert(table->values.end(), row.begin(), row.end());
      ++table->rows;
    };
  }
  tarvik::ArrayComparison compared;
  {
    // An exception leaving this block passes the destructor that takes the GIL back, so it reaches
    // Python with the GIL held.
    py::gil_scoped_release release;
    try {
      compared = tarvik::compare_arrays(arrays, settings.settings, alignment, observer);
    } catch (const tarvik::Error& error) {
      rethrow_worded(error);
    }
  }
  result.results = compared.results;
  result.setup = compared.setup;
  result.delay_estimated = compared.delay.estimated;
  result.delay_estimate = compared.delay.estimate;
  result.delay_applied = compared.delay.applied;
  if (table) {
    // The columns depend on the number of bands, which is read from the set-up the run returned.
    // They must match the rows' width, as frame_array() copies the flat values into a rows by
    // columns matrix.
    table->columns = tarvik::frame_trace_columns(result.setup.bands.size());
    result.frames = table;
  }
  // The signals as the frames saw them: the delay's samples dropped at the
  // start of one.
  const auto aligned = [](size_t size, int64_t drop) {
    return static_cast<int64_t>(size - std::min(size, static_cast<size_t>(std::max<int64_t>(drop, 0))));
  };
  // What the tool warns about the alignment: a lag it did not drop, an
  // inverted polarity it estimated; then the lengths, as the module names
  // the signals.
  if (result.delay_estimated && alignment.kind == tarvik::DelayRequest::kEstimateOnly) {
    const tarvik::RunWarning lag =
        tarvik::delay_warning(result.delay_estimate, result.setup.sampling_frequency);
    // An empty code means there is nothing to warn about.
    if (!lag.code.empty()) result.input_warnings.push_back(lag);
  }
  if (result.delay_estimated) {
    const tarvik::RunWarning inverted = tarvik::inverted_warning(result.delay_estimate);
    if (!inverted.code.empty()) result.input_warnings.push_back(inverted);
  }
  // The sign of the applied delay picks the signal that is shortened: 80 takes 80 samples off the
  // evaluated count, -80 takes them off the reference. The set-up must be in place by now, as the
  // difference is judged against its frame length.
  warn_lengths(result, aligned(ref_input.size(), -result.delay_applied),
               aligned(eval_input.size(), result.delay_applied));
  add_notes(result, settings.clamps);
  return result;
}

// Works as compare() does, but hands over names instead of samples, so no Python buffer has to
// stay alive during the run.
Result compare_files(const py::object& reference, const py::object& evaluated, double fs,
                     const py::object& vad, const py::object& mask,
                     const py::object& frame_length, const py::object& window_length,
                     const py::object& band_set, const py::object& first_band,
                     const py::object& last_band, const py::object& figures,
                     const py::object& threads, bool frames, const py::object& delay,
                     const py::object& gate_level) {
  tarvik::FileRunOptions options;
  options.delay = delay_asked(delay);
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
  std::shared_ptr<FrameTable> table;
  if (frames) {
    table = std::make_shared<FrameTable>();
    options.frame_observer = [&table](const tarvik::FrameRecord& f, double start_s) {
      const std::vector<double> row = tarvik::frame_trace_values(f, start_s);
      table->values.insert(table->values.end(), row.begin(), row.end());
      ++table->rows;
    };
  }
  tarvik::FileComparison compared;
  {
    py::gil_scoped_release release;
    try {
      compared = tarvik::compare_files(names, settings.settings, options);
    } catch (const tarvik::Error& error) {
      rethrow_worded(error);
    }
  }
  result.results = compared.results;
  result.setup = compared.setup;
  // Setting this marks the result as one from files: record_fields() then keeps the record's
  // inputs and takes the delay from here, not from the three fields below.
  result.files = compared.inputs;
  result.delay_estimated = compared.inputs.delay.estimated;
  result.delay_estimate = compared.inputs.delay.estimate;
  result.delay_applied = compared.inputs.delay.applied;
  if (table) {
    table->columns = tarvik::frame_trace_columns(result.setup.bands.size());
    result.frames = table;
  }
  // The files layer tells the lengths, with the files' names.
  result.input_warnings = compared.coded_warnings;
  add_notes(result, settings.clamps);
  return result;
}

// The clamps are copied because results() needs them for its notes on later calls, when the
// settings may be gone. The two flags are kept to tell each result which inputs the stream was set
// up with.
PyStream::PyStream(const Settings& settings, bool vad, bool mask)
    : vad_(vad), mask_(mask), settings_clamps_(settings.clamps) {
  tarvik::StreamInputs inputs;
  inputs.vad = vad;
  inputs.mask = mask;
  stream_ = make_stream(settings.settings, inputs);
}

void PyStream::add(const py::object& reference, const py::object& evaluated,
                   const py::object& vad, const py::object& mask) {
  const std::optional<Int16Input> ref = optional_input(reference, "reference");
  const std::optional<Int16Input> eval = optional_input(evaluated, "evaluated");
  const std::optional<Int16Input> flags = optional_input(vad, "vad");
  const std::optional<Int16Input> values = optional_input(mask, "mask");
  // The order of declarations matters. On the way out the mutex is freed first, then the GIL is
  // taken back, then the input views are destroyed. Taking the GIL back while still holding the
  // mutex could deadlock with a thread that holds the GIL and waits for the mutex.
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

// Builds a fresh Result per call, so notes from an earlier call do not pile up.
Result PyStream::results(bool finish) {
  Result r;
  r.vad_given = vad_;
  r.mask_given = mask_;
  tarvik::StreamCounts counts;
  {
    py::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Figures, set-up and counts are read under one lock, so another thread's add() cannot slip in
    // between and make them disagree.
    r.results = finish ? stream_->finish() : stream_->results();
    r.setup = stream_->setup();
    counts = stream_->counts();
  }
  // Before finish() whether the lengths will differ is not known.
  if (finish) warn_lengths(r, counts.reference_samples, counts.evaluated_samples);
  // Comes after warn_lengths(), since the notes are built from the input warnings present at this
  // moment.
  add_notes(r, settings_clamps_);
  return r;
}

// Waits for an add() or results() under way in another thread, with the GIL released so that other
// Python threads go on meanwhile.
tarvik::StreamCounts PyStream::counts() {
  py::gil_scoped_release release;
  const std::lock_guard<std::mutex> lock(mutex_);
  return stream_->counts();
}

}  // namespace tarvik_python
