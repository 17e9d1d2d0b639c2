// One run of a pair of files, stage by stage, for every client: the tool's
// command line runs one, a batch runner many (each on its own RunFiles, on
// any thread). The order of the stages, the refusals and the appended texts
// are the tool's own; what a client shows of the run it is told through a
// RunListener.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/alignment.h"
#include "files/frame_feed.h"
#include "files/run_files.h"
#include "files/file_comparison.h"  // nothing_measured, FrameTraceObserver
#include "tarvik/report.h"
#include "tarvik/tarvik.h"
#include "files/warnings.h"

namespace tarvik {

// What a client is told while a pair runs; every call does nothing unless
// overridden.
class RunListener : public FrameObserver {
 public:
  // A line for standard error as soon as it is known: a warning
  // ("tarvik: warning: ...\n"), or a note of the append (a wait for a lock,
  // a killed writer's fragment removed).
  virtual void warning(const std::string& line) { (void)line; }
  // The engine is set up and the readers are open; the pre-roll is next.
  virtual void set_up(const Setup& setup) { (void)setup; }
  // The pre-roll is read; the first frame is next.
  virtual void preroll_read(const Setup& setup) { (void)setup; }
  // The last frame is read; the checks of the inputs and the append are next.
  virtual void frames_done() {}
  void frame_read(int64_t frame_number) override { (void)frame_number; }
  // The inputs are checked and the figures known; the texts are formatted
  // and appended next. A client that refuses the figures (a batch runner
  // refuses a pair in which no frame was measured) throws RunFailure here,
  // and nothing is appended.
  virtual void results_ready(const Setup& setup, const Results& results) {
    (void)setup;
    (void)results;
  }
  // Appends the run's texts: by default append_jointly, synced, its notes
  // given to warning(). A client appending from several threads may wrap
  // it (a batch runner holds its writer's lock around it, to count the
  // records and fsync them in batches, with AppendSync::kDeferred).
  virtual void append(AppendFile& results, const std::string& report, AppendFile& record_file,
                      const std::string& record);
};

// What to run on the files.
struct PairRun {
  // The engine's settings; `figures` must hold what the layout prints, and
  // every figure when the files have a JSON record file.
  Settings settings;
  // The results text: the condensed line, else the band report.
  bool condensed_line = false;
  // The band report's echo and the record's command_line (argv, the
  // program name first).
  std::vector<std::string> words;
  // The record's worst_case_length.
  int worst_case_length = kDefaultWorstCaseLength;
  // The bound on a piped audio file held in memory to be decoded.
  int64_t pipe_memory_bytes = kPipeMemoryBytes;
  // JSON members put in front of the record's own, without the braces
  // ("\"condition\":\"a\",\"utterance\":\"u1\""): a batch runner's name of
  // the pair. Empty: the tool's record as it stands.
  std::string record_fields;
  // The alignment (--delay): by default the delay is estimated and a
  // misaligned pair warned about, nothing dropped.
  DelayRequest delay;
  // Where the estimate works: a caller's workspace kept from pair to pair
  // (a batch's thread), or null for one of the run's own.
  DelayWorkspace* delay_workspace = nullptr;
  // Warnings the client told itself before the run (the clamps of the
  // lengths, which the console words as the options are read): the
  // record's first.
  std::vector<RunWarning> told_before;
  // Where the rate came from when not from -r ("the reference's 16000
  // Hz"), for the refusal of an audio file at another rate.
  std::string rate_origin;
  // The per-frame trace file (--frames); empty for none. `settings` should
  // then ask for every figure, or the trace lacks their columns' values.
  std::string frames_name;
  // A client's own look at each frame record (the Python module's frame
  // table), beside the trace file; empty for none.
  FrameTraceObserver frame_observer;
};

struct PairOutcome {
  Setup setup;
  Results results;
  // Every warning of the run, in the order they were told (the record's
  // "warnings"), and of them those about the inputs (the files, the
  // alignment, the lengths: neither the clamps, the window's raise nor those
  // about the figures).
  std::vector<RunWarning> warnings;
  std::vector<RunWarning> input_warnings;
  // The run as its JSON record describes it (command line, layout, the
  // alignment, the inputs), whether or not a record file was given.
  RunRecord described;
};

// Runs `run` on `files` (every file open, the readers not yet made, or
// every reader made by the client, for signals that are not files):
//   1. the files are checked against each other (check_files_before_run);
//   2. the engine is set up (a refused setting throws RunFailure with the
//      engine's text);
//   3. the readers are made (open_readers, unless given; a FIFO's wait for
//      its writer is told as a line), the audio headers' claims checked
//      (check_header_lengths), and the signals aligned
//      (align_signals: with --delay auto the estimate is made here and its
//      line warned), the trace file is opened, then the pre-roll and the
//      frames are read and given to the engine;
//   4. without --delay, the delay estimate from the prefixes read, and its
//      warnings; the inputs' lengths are checked (check_inputs_after_run),
//      the listener is given the figures (results_ready) and the inputs are
//      described (describe_inputs);
//   5. the results text and the record are formatted and appended jointly
//      (the listener's append, append_jointly by default); then the trace
//      is put in place, and the warnings about the figures
//      (results_warnings) are told.
// Each warning is told to the listener as a line as soon as it is known,
// but the window's raise, which the set-up notes show.
// Throws RunFailure at the first failure, with nothing appended (with the
// library's Error behind it where the engine's terms say what failed).
PairOutcome run_pair(RunFiles& files, const PairRun& run, RunListener& listener);

}  // namespace tarvik
