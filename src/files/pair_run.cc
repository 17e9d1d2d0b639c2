/*
 * Carries a pair of inputs through the stages of a run and gathers what its record will say. The
 * alignment comes before the trace file, which needs the applied delay, and the observer is set
 * before any frame is read. The append comes after the checks and the listener's look at the
 * figures, so an exception in those stages leaves both texts unwritten. A separate function words
 * why a run measured nothing.
 */
#include "files/pair_run.h"

#include <future>
#include <memory>
#include <system_error>

#include "files/durable_append.h"
#include "files/file_checks.h"
#include "files/frame_trace_file.h"
#include "files/run_failure.h"
#include "tarvik/report.h"

namespace tarvik {

void RunListener::append(AppendFile& results, const std::string& report, AppendFile& record_file,
                         const std::string& record) {
  append_jointly(results, report, record_file, record,
                 [this](const std::string& line) { warning(line); });
}

PairOutcome run_pair(RunFiles& files, const PairRun& run, RunListener& listener) {
  std::vector<RunWarning> warnings = run.told_before;
  std::vector<RunWarning> input_warnings;
  // Warnings that go through here also count as input warnings; those put straight into the other
  // list do not.
  const auto warn = [&](const RunWarning& w) {
    warnings.push_back(w);
    input_warnings.push_back(w);
    listener.warning(warning_line(w));
  };
  for (const RunWarning& w : check_files_before_run(files)) warn(w);

  // Built in a lambda so that a refused setting becomes a RunFailure; current_exception() has to
  // be called inside the handler to keep the engine's own error with it.
  Engine engine = [&] {
    try {
      return Engine(run.settings);
    } catch (const Error& error) {
      throw RunFailure(error.what()).with_engine_error(std::current_exception());
    }
  }();
  const double fs = run.settings.sampling_frequency;
  if (!files.reference_reader) {
    open_readers(files, static_cast<int>(fs), run.pipe_memory_bytes, run.rate_origin,
                 [&listener](const std::string& line) { listener.warning(line); });
  }
  for (const RunWarning& w : check_header_lengths(files)) warn(w);
  listener.set_up(engine.setup());
  RunWarning raised = window_raised_warning(engine.setup());
  if (!raised.code.empty()) warnings.push_back(std::move(raised));

  Alignment alignment = align_signals(files, run.delay, fs, run.delay_workspace);
  // --delay auto says what it applied before the run.
  if (run.delay.kind == DelayRequest::kAuto) {
    for (const std::string& line : alignment_lines(alignment, run.delay, fs)) listener.warning(line);
    for (const RunWarning& w : alignment_warnings(alignment, run.delay, fs)) warn(w);
  }
  std::unique_ptr<FrameTraceFile> trace;
  if (!run.frames_name.empty()) {
    trace = std::make_unique<FrameTraceFile>(run.frames_name, engine.setup().bands.size(), fs,
                                             alignment.applied < 0 ? -alignment.applied : 0,
                                             files);
  }
  if (trace || run.frame_observer) {
    FrameTraceFile* to = trace.get();
    const FrameTraceObserver& also = run.frame_observer;
    // Only a negative applied delay shifts the times: -160 gives an offset of 160, so at 8000 Hz a
    // record whose first sample is 0 is observed at 0.02 s.
    const int64_t offset = alignment.applied < 0 ? -alignment.applied : 0;
    engine.set_frame_record_observer([to, &also, offset, fs](const FrameRecord& r) {
      if (to != nullptr) to->write(r);
      if (also) also(r, static_cast<double>(r.first_sample + offset) / fs);
    });
  }

  read_preroll(files, engine);
  listener.preroll_read(engine.setup());

  // Where the engine threads read the frames in place, the estimate reads
  // the signals' first samples and is made on a thread of its own once a
  // frame is measured, while the frames are analysed (a run with no
  // measured frame makes none). Waited for before anything else reads.
  std::future<void> estimate;
  const auto estimate_beside = [&] {
    if (run.delay.kind != DelayRequest::kEstimateOnly) return;
    try {
      // The task uses alignment and files by reference. The future is declared after alignment,
      // and its destructor waits for a task started by std::async, so even when an exception
      // leaves this function the task ends before alignment is destroyed.
      estimate = std::async(std::launch::async,
                            [&alignment, &files, fs, workspace = run.delay_workspace] {
                              finish_alignment(alignment, files, fs, 1, workspace);
                            });
    } catch (const std::system_error&) {
      // No thread for it: it is made after the frames.
    }
  };
  run_frames(files, engine, &listener, estimate_beside);
  listener.frames_done();

  PairOutcome outcome;
  outcome.setup = engine.setup();
  outcome.results = engine.results();
  if (trace) trace->close();
  // get() waits and rethrows what the task threw. The future is not valid when no thread could be
  // started or the callback was not called; the estimate is then made here with the real count of
  // measured frames.
  if (estimate.valid()) {
    estimate.get();
  } else if (run.delay.kind == DelayRequest::kEstimateOnly) {
    finish_alignment(alignment, files, fs, outcome.results.frames_measured,
                     run.delay_workspace);
  }
  if (run.delay.kind == DelayRequest::kEstimateOnly) {
    for (const RunWarning& w : alignment_warnings(alignment, run.delay, fs)) warn(w);
  }
  check_inputs_after_run(files, outcome.setup, outcome.results, warn, alignment.applied);
  listener.results_ready(outcome.setup, outcome.results);
  const std::vector<RunWarning> about_results =
      results_warnings(outcome.setup, outcome.results, layout_figures(run.condensed_line),
                       static_cast<bool>(files.vad));
  // Added before the list is copied into the record, yet told to the listener only after the
  // append: a failed append leaves them untold.
  warnings.insert(warnings.end(), about_results.begin(), about_results.end());
  RunRecord& described = outcome.described;
  described.command_line = run.words;
  described.condensed = run.condensed_line;
  described.worst_case_length = run.worst_case_length;
  described.delay.estimated = alignment.estimated;
  described.delay.estimate = alignment.estimate;
  described.delay.applied = alignment.applied;
  described.warnings = warnings;
  describe_inputs(files, described);
  const std::string report =
      run.condensed_line ? format_condensed_line(outcome.results)
                         : format_band_report(run.words, static_cast<bool>(files.vad),
                                              outcome.results);
  std::string record;
  if (files.json) {
    record = format_run_record(described, outcome.setup, outcome.results);
    // Position 1 is just past the opening brace: the fields "a":1 put into {"b":2} give
    // {"a":1,"b":2}.
    if (!run.record_fields.empty()) record.insert(1, run.record_fields + ",");
  }
  listener.append(files.results, report, files.json, record);
  // Reached only when the append did not throw, so a trace is not committed for a run whose texts
  // failed.
  if (trace) trace->commit();
  for (const RunWarning& w : about_results) listener.warning(warning_line(w));
  outcome.warnings = std::move(warnings);
  outcome.input_warnings = std::move(input_warnings);
  return outcome;
}

// Returns an empty string when there is nothing to explain. The order of the tests matters: with
// no frame read none is measured either, and the mask must not be blamed for that. With 500 frames
// read and 0 measured the mask is named; inactive frames count only for a band report with a VAD
// file.
std::string nothing_measured(const Results& results, bool band_report, bool vad_given) {
  const char* why = nullptr;
  if (results.frames_read == 0) {
    why = "the inputs hold no whole frame after the pre-roll";
  } else if (results.frames_measured == 0) {
    why = "the mask file masks every frame";
  } else if (band_report && vad_given && results.frames_active == 0) {
    why = "the VAD file marks every measured frame inactive";
  }
  if (why == nullptr) return "";
  return "no frame was measured (" + std::to_string(results.frames_read) + " frames read): " +
         why;
}

}  // namespace tarvik
