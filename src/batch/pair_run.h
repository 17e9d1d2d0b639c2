// One pair through the engine: the inputs opened and checked as tarvik
// checks them, the frames measured, and the pair's JSON record and results
// text report made.
#pragma once

#include <cstdint>
#include <string>

#include "batch/plan.h"

namespace tarvik {
namespace batch {

// What every pair of a batch shares.
struct BatchContext {
  std::string default_rate_word;  // -r of the batch: the rate of raw signals
  std::string results_name;       // -t, empty when none
  std::string records_name;       // --json
  // The output files, which no input may be.
  int64_t results_device = -1, results_inode = -1;
  int64_t records_device = -1, records_inode = -1;
};

struct PairOutcome {
  bool failed = false;
  std::string record;         // the JSON Lines record, line end included
  std::string report;         // the results text report (none for a failure)
  double audio_seconds = 0;   // of the frames measured
};

// Runs `pair`. Never throws but std::bad_alloc: a failure is a record.
PairOutcome run_pair(const Pair& pair, const BatchContext& context);

// The record of a pair that failed for `reason`.
std::string failure_record(const Pair& pair, const std::string& reason);

}  // namespace batch
}  // namespace tarvik
