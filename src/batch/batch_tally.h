// What a batch saw, condition by condition: how many of its pairs each kind
// of warning was about (with the range of the values that matter to the
// user, such as a lag), and its failed pairs grouped by reason. Its closing
// lines are bounded: one per condition and kind, one per condition and
// reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "batch/plan.h"
#include "tarvik/report.h"

namespace tarvik {
namespace batch {

class BatchTally {
 public:
  // The pairs to be run, for the count of each condition.
  explicit BatchTally(const std::vector<Pair>& pairs);

  // A measured pair and its record's warnings. Any thread.
  void measured(const Pair& pair, const std::vector<RunWarning>& warnings);
  // A failed pair and its reason (the record's error). Any thread.
  void failed(const Pair& pair, const std::string& reason);

  // One line per condition and kind of warning, in the order of the
  // conditions and of the warnings' codes:
  //   "tarvik-batch: warning: sysB: 40 of 40 pairs: the evaluated signal
  //    lags by 80 samples (5.0 ms); --delay 80 or --delay auto compensates"
  std::vector<std::string> warning_lines() const;
  // One line per condition and reason:
  //   "tarvik-batch: sysB: 2 of 40 pairs failed (u03, u07): Error opening
  //    evaluated input file: sysB/u03.wav !! (No such file or directory)"
  // (the first pair's reason; at most five utterances named)
  std::vector<std::string> failure_lines() const;

 private:
  struct Kind {
    int64_t pairs = 0;
    int64_t low = 0;   // the smallest and largest value the kind is told by
    int64_t high = 0;  // (a lag in samples, a share in per mille)
    double rate = 0;   // the pairs' sampling frequency (the last one seen)
    // A second range (the distortion's share of silent frames, per mille),
    // when every pair of the kind has it.
    bool second = true;
    int64_t low2 = 0;
    int64_t high2 = 0;
  };
  // A reason's pairs, in the order of the plan whatever the order in which
  // they failed, so that the lines are those of any other run.
  struct Reason {
    std::string key;   // the text without the pair's names
    std::string text;  // the first pair's (in the plan)
    size_t first = 0;  // the first pair's place in the plan
    int64_t pairs = 0;
    std::vector<std::pair<size_t, std::string>> utterances;  // the first few, by place
  };
  struct Condition {
    int64_t pairs = 0;
    std::map<int, Kind> kinds;  // by position in kWarningCodes
    std::vector<Reason> reasons;  // in order of first failure
  };

  Condition& condition_of(const std::string& name);

  std::map<std::string, size_t> places_;  // a pair's record key: its place in the plan
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, Condition> conditions_;
};

}  // namespace batch
}  // namespace tarvik
