// The settings check of a resumed batch: every pair the record file holds a
// measurement of must be one that this batch would run with the same
// settings, so that a condition's records never mix two settings (pairs
// shifted by 0 and others by 80 samples, one layout and another).
#pragma once

#include <string>
#include <vector>

#include "batch/pair_job.h"
#include "batch/plan.h"

namespace tarvik {
namespace batch {

// Reads the record file `records_name` and compares, for every pair of
// `pairs` that it holds a measured record of, the settings part of the
// record's command line (from -r on: the rate and every tarvik option)
// with the one this batch gives the pair. Returns the first difference as
// a message naming the pair and both settings; empty when there is none.
// A pair whose signals cannot be opened to read their rate is passed over
// (it fails when it runs again).
std::string resume_settings_difference(const std::string& records_name,
                                       const std::vector<Pair>& pairs,
                                       const BatchContext& context);

}  // namespace batch
}  // namespace tarvik
