// Runs the pairs of a batch on a pool of threads, appending each pair's
// record (and report) as it completes, with the progress display and the
// handling of the terminating signals.
#pragma once

#include <signal.h>

#include <cstdio>
#include <vector>

#include "batch/pair_job.h"
#include "batch/plan.h"
#include "batch/record_file.h"

namespace tarvik {
namespace batch {

struct BatchRunSettings {
  int jobs = 1;
  bool quiet = false;
  // fsync the output files after this many records or this many
  // milliseconds, whichever comes first, and at the end.
  int sync_records = 256;
  int sync_milliseconds = 2000;
  // Seconds between two plain progress lines when standard error is not a
  // terminal.
  int progress_seconds = 10;
  // Where the batch notes its progress for the recovery of its files after
  // a power failure (the batch's lock); none when null.
  BatchLock* progress_log = nullptr;
};

struct BatchSummary {
  int64_t measured = 0;
  int64_t failed = 0;
  int64_t not_run = 0;        // left when SIGINT stopped the batch
  bool interrupted = false;
  bool output_failed = false; // a record could not be written: the batch stopped
  double audio_seconds = 0;
  double wall_seconds = 0;
};

// The signals the batch takes in its waiting thread: every signal whose
// default action ends the process, but those that report a fault of a
// thread and SIGPIPE and SIGXFSZ (ignored: a write fails instead).
sigset_t batch_signals();

// Runs `pairs`. batch_signals() must be blocked in the calling thread (the
// workers inherit the mask for their whole life; the calling thread waits
// for the signals): a first SIGINT lets the pairs in flight finish and runs
// no further pair; any other of them, or a second SIGINT, ends the process
// as the signal does, but never during the write of a record. Progress
// goes to `progress`.
BatchSummary run_batch(const std::vector<Pair>& pairs, const BatchContext& context,
                       AppendTarget& records, AppendTarget* results,
                       const BatchRunSettings& settings, std::FILE* progress);

}  // namespace batch
}  // namespace tarvik
