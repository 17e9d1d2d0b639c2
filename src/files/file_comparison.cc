// compare_files(): the files layer's readers feeding the block form.
#include <algorithm>
#include <vector>

#include "files/alignment.h"
#include "files/run_failure.h"
#include "files/run_files.h"
#include "files/sample_reader.h"
#include "tarvik/files.h"
#include "tarvik/warnings.h"

namespace tarvik {

namespace {

// The tool's text of a failure, as one line without its line end.
[[noreturn]] void refuse(const RunFailure& failure) {
  std::string text = failure.console_text();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  throw Error(ErrorCode::kInputFile, text);
}

// Values per read of each input.
constexpr int kBlock = 1 << 16;

// Reads up to `count` values of one input into the stream; returns whether
// the input ended.
bool feed(SampleReader& reader, std::vector<int16_t>& buffer, int count, Stream& stream,
          void (Stream::*add)(const int16_t*, size_t)) {
  const int got = reader.read(buffer.data(), count);
  (stream.*add)(buffer.data(), static_cast<size_t>(got));
  return got < count;
}

// Whole frames of both signals that wait for a VAD flag or mask values.
int64_t waiting_frames(const Stream& stream) {
  const StreamCounts counts = stream.counts();
  const int64_t taken = stream.setup().preroll_length +
                        stream.results().frames_read * stream.setup().frame_length;
  const int64_t common = std::min(counts.reference_samples, counts.evaluated_samples);
  return common > taken ? (common - taken) / stream.setup().frame_length : 0;
}

}  // namespace

FileComparison compare_files(const FilePair& names, const Settings& settings,
                             const FileRunOptions& options) {
  StreamInputs inputs;
  inputs.vad = !names.vad.empty();
  inputs.mask = !names.mask.empty();
  FileComparison out;
  RunFiles files;
  try {
    files.reference = open_input(names.reference, FileRole::kReference);
    files.evaluated = open_input(names.evaluated, FileRole::kEvaluated);
    if (inputs.vad) files.vad = open_input(names.vad, FileRole::kVad);
    if (inputs.mask) files.mask = open_input(names.mask, FileRole::kMask);
    out.coded_warnings = check_files_before_run(files);
  } catch (const RunFailure& failure) {
    refuse(failure);
  }
  // The settings are checked once the files are open, as the tool does.
  Stream stream(settings, inputs);
  try {
    const double fs = settings.sampling_frequency;
    open_readers(files, static_cast<int>(fs));
    // The alignment as the tool makes it: the estimate from the first 30 s.
    DelayRequest request;
    if (options.delay == FileRunOptions::kSamples) {
      request.kind = DelayRequest::kSamples;
      request.samples = options.delay_samples;
    } else if (options.delay == FileRunOptions::kAuto) {
      request.kind = DelayRequest::kAuto;
    }
    Alignment alignment = align_signals(files, request, fs);
    if (options.frame_observer) stream.set_frame_record_observer(options.frame_observer);
    if (request.kind == DelayRequest::kAuto) {
      for (const RunWarning& w : alignment_warnings(alignment, request, fs)) {
        out.coded_warnings.push_back(w);
      }
    }
    std::vector<int16_t> buffer(kBlock);
    const int flags = kBlock / stream.setup().frame_length + 1;  // ahead of the frames
    bool vad_ended = false;
    bool mask_ended = false;
    for (;;) {
      if (inputs.vad && !vad_ended) {
        vad_ended = feed(*files.vad_reader, buffer, flags, stream, &Stream::add_vad);
      }
      if (inputs.mask && !mask_ended) {
        mask_ended = feed(*files.mask_reader, buffer, kBlock, stream, &Stream::add_mask);
      }
      const bool reference_ended =
          feed(*files.reference_reader, buffer, kBlock, stream, &Stream::add_reference);
      const bool evaluated_ended =
          feed(*files.evaluated_reader, buffer, kBlock, stream, &Stream::add_evaluated);
      if (reference_ended || evaluated_ended) break;
      // A VAD or mask file that ended with a frame waiting for it ends the
      // run (finish() refuses it) before the signals pile up.
      if ((vad_ended || mask_ended) && waiting_frames(stream) > 0) break;
    }
    out.results = stream.finish();
    out.setup = stream.setup();
    if (request.kind == DelayRequest::kEstimateOnly) {
      finish_alignment(alignment, files, fs);
      for (const RunWarning& w : alignment_warnings(alignment, request, fs)) {
        out.coded_warnings.push_back(w);
      }
    }
    out.inputs.delay.estimated = alignment.estimated;
    out.inputs.delay.estimate = alignment.estimate;
    out.inputs.delay.applied = alignment.applied;
    check_inputs_after_run(
        files, out.setup, out.results,
        [&out](const RunWarning& w) { out.coded_warnings.push_back(w); }, alignment.applied);
    describe_inputs(files, out.inputs);
    for (const RunWarning& w : out.coded_warnings) out.warnings.push_back(warning_line(w));
  } catch (const RunFailure& failure) {
    refuse(failure);
  }
  return out;
}

}  // namespace tarvik
