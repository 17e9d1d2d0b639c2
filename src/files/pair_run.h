// One run of a pair of files, stage by stage, for every client: the tool's
// command line runs one, a batch runner many (each on its own RunFiles, on
// any thread). The order of the stages, the refusals and the appended texts
// are the tool's own; what a client shows of the run it is told through a
// RunListener.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/durable_append.h"
#include "files/frame_feed.h"
#include "files/run_files.h"
#include "tarvik/tarvik.h"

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
  int worst_case_length = 50;
  // Whether the append is synced before run_pair returns (the tool's
  // promise for exit status 0); a client running many pairs may defer it
  // and sync once (see append_jointly).
  AppendSync sync = AppendSync::kDurable;
  // The bound on a piped audio file held in memory to be decoded.
  int64_t pipe_memory_bytes = kPipeMemoryBytes;
};

struct PairOutcome {
  Setup setup;
  Results results;
};

// Runs `run` on `files` (every file open, the readers not yet made):
//   1. the files are checked against each other (check_files_before_run);
//   2. the engine is set up (a refused setting throws RunFailure with the
//      engine's text);
//   3. the readers are made (open_readers), then the pre-roll and the
//      frames are read and given to the engine;
//   4. the inputs' lengths are checked (check_inputs_after_run);
//   5. the results text and the record are formatted and appended jointly
//      (append_jointly).
// Throws RunFailure at the first failure, with nothing appended.
PairOutcome run_pair(RunFiles& files, const PairRun& run, RunListener& listener);

}  // namespace tarvik
