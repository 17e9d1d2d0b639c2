#include "compare.h"

#include <algorithm>
#include <optional>
#include <string>

#include "files/file_comparison.h"
#include "inputs.h"
#include "tarvik/frame_trace.h"

namespace tarvik_python {

Result compare(const py::object& reference, const py::object& evaluated, double fs,
               const py::object& vad, const py::object& mask, const py::object& frame_length,
               const py::object& window_length, const py::object& band_set,
               const py::object& first_band, const py::object& last_band,
               const py::object& figures, const py::object& threads, bool frames,
               const py::object& delay) {
  const Int16Input ref_input(reference, "reference");
  const Int16Input eval_input(evaluated, "evaluated");
  const tarvik::DelayRequest alignment = delay_asked(delay);
  const std::optional<Int16Input> flags = optional_input(vad, "vad");
  const std::optional<Int16Input> values = optional_input(mask, "mask");
  const Settings settings =
      make_settings(fs, frame_length, window_length, band_set, first_band, last_band, figures,
                    threads);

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
    observer = [&table](const tarvik::FrameRecord& f, double start_s) {
      const std::vector<double> row = tarvik::frame_trace_values(f, start_s);
      table->values.insert(table->values.end(), row.begin(), row.end());
      ++table->rows;
    };
  }
  tarvik::ArrayComparison compared;
  {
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
    table->columns = tarvik::frame_trace_columns(result.setup.bands.size());
    result.frames = table;
  }
  // The signals as the frames saw them: the delay's samples dropped at the
  // start of one.
  const auto aligned = [](size_t size, int64_t drop) {
    return static_cast<int64_t>(size - std::min(size, static_cast<size_t>(std::max<int64_t>(drop, 0))));
  };
  add_notes(result, settings.notes, aligned(ref_input.size(), -result.delay_applied),
            aligned(eval_input.size(), result.delay_applied));
  return result;
}

Result compare_files(const py::object& reference, const py::object& evaluated, double fs,
                     const py::object& vad, const py::object& mask,
                     const py::object& frame_length, const py::object& window_length,
                     const py::object& band_set, const py::object& first_band,
                     const py::object& last_band, const py::object& figures,
                     const py::object& threads) {
  tarvik::FilePair names;
  names.reference = file_name(reference, "reference");
  names.evaluated = file_name(evaluated, "evaluated");
  if (!vad.is_none()) names.vad = file_name(vad, "vad");
  if (!mask.is_none()) names.mask = file_name(mask, "mask");
  const Settings settings =
      make_settings(fs, frame_length, window_length, band_set, first_band, last_band, figures,
                    threads);

  Result result;
  result.vad_given = !vad.is_none();
  result.mask_given = !mask.is_none();
  tarvik::FileComparison compared;
  {
    py::gil_scoped_release release;
    try {
      compared = tarvik::compare_files(names, settings.settings);
    } catch (const tarvik::Error& error) {
      rethrow_worded(error);
    }
  }
  result.results = compared.results;
  result.setup = compared.setup;
  result.files = compared.inputs;
  // The lengths are the files layer's to tell: its warnings follow.
  add_notes(result, settings.notes, 0, 0);
  const std::string prefix = "tarvik: warning: ";
  for (const std::string& line : compared.warnings) {
    const bool prefixed = line.compare(0, prefix.size(), prefix) == 0;
    result.notes.push_back({"file_warning", prefixed ? line.substr(prefix.size()) : line});
  }
  return result;
}

PyStream::PyStream(const Settings& settings, bool vad, bool mask)
    : vad_(vad), mask_(mask), settings_notes_(settings.notes) {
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

Result PyStream::results(bool finish) {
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
  if (finish) {
    add_notes(r, settings_notes_, counts.reference_samples, counts.evaluated_samples);
  } else {
    // The figures so far: whether the lengths will differ is not known.
    add_notes(r, settings_notes_, 0, 0);
  }
  return r;
}

tarvik::StreamCounts PyStream::counts() {
  py::gil_scoped_release release;
  const std::lock_guard<std::mutex> lock(mutex_);
  return stream_->counts();
}

}  // namespace tarvik_python
