#include "compare.h"

#include <algorithm>
#include <optional>
#include <string>

#include "files/file_comparison.h"
#include "inputs.h"
#include "tarvik/frame_trace.h"

namespace tarvik_python {

namespace {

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

}  // namespace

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
    if (alignment.kind != tarvik::DelayRequest::kSamples) {
      result.delay_estimated = true;
      result.delay_estimate =
          tarvik::estimate_delay(ref_input.data(), ref_input.size(), eval_input.data(),
                                 eval_input.size(), settings.settings.sampling_frequency);
    }
    result.delay_applied = alignment.samples;
    if (alignment.kind == tarvik::DelayRequest::kAuto && result.delay_estimate.found) {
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
      table->columns = tarvik::frame_trace_columns(stream.setup().bands.size());
      const double rate = stream.setup().sampling_frequency;
      const double offset = static_cast<double>(ref_drop);
      stream.set_frame_record_observer([table, rate, offset](const tarvik::FrameRecord& f) {
        const std::vector<double> row = tarvik::frame_trace_values(
            f, (static_cast<double>(f.first_sample) + offset) / rate);
        table->values.insert(table->values.end(), row.begin(), row.end());
        ++table->rows;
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
  add_notes(result, settings.notes, static_cast<int64_t>(aligned_ref),
            static_cast<int64_t>(aligned_eval));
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
