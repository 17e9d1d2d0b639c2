// One pair of a batch through the files layer: its files opened and its
// settings checked as tarvik's command line opens and checks them, the run
// made as tarvik makes it, and its record (or the reason it failed)
// appended through the batch's writer.
#pragma once

#include <string>
#include <vector>

#include "batch/batch_tally.h"
#include "batch/plan.h"
#include "batch/record_writer.h"
#include "files/run_files.h"

namespace tarvik {
namespace batch {

// What every pair of a batch shares.
struct BatchContext {
  std::string default_rate_word;  // -r of the batch: the rate of headerless signals
  std::string results_name;       // -t, empty when none
  std::string records_name;       // --json
  BatchTally* tally = nullptr;    // told of every pair written, when not null
};

// Runs `pair` and appends its texts through `writer`. Returns false when
// they could not be written (the batch must stop); a pair that fails is a
// record, not an exception. Nothing is thrown but std::bad_alloc. The
// delay estimate works in `workspace`, the calling thread's.
bool run_pair_job(const Pair& pair, const BatchContext& context, RecordWriter& writer,
                  DelayWorkspace& workspace);

// The word of the pair's rate: the row's -r, its rate column, the header's
// of an audio signal (`files` must have both signals open) or the batch's
// -r; throws RunFailure when there is none.
std::string pair_rate_word(const Pair& pair, const RunFiles& files, const BatchContext& context);
// Whether the pair's rate needs its signals' headers (no -r of the row, no
// rate column).
bool rate_from_headers(const Pair& pair);

// The equivalent tarvik command line of a pair run at `rate_word`: the
// band report's echo and the record's command_line.
std::vector<std::string> pair_command_line(const Pair& pair, const BatchContext& context,
                                           const std::string& rate_word);

// The record of a pair that failed for `reason`.
std::string failure_record(const Pair& pair, const std::string& reason);

}  // namespace batch
}  // namespace tarvik
