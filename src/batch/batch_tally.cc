/*
 * Turns the outcome of each pair of a batch into a bounded set of closing lines. The constructor
 * counts the pairs per condition and notes each one's place, then measured() and failed() fold
 * results in from the worker threads as they arrive. Both change the same maps under one mutex,
 * and keep only ranges, counts and a few names instead of the single results. Threads finish in no
 * fixed order, so failures are arranged by place in the plan. warning_lines() and failure_lines()
 * read the totals back and put them into words, best once the run is over.
 */
#include "batch/batch_tally.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/format_text.h"
#include "batch/record_file.h"
#include "files/warnings.h"

namespace tarvik {
namespace batch {

namespace {

// Utterances a failure line names at most.
constexpr size_t kNamedUtterances = 5;

// The position found here is the key of Condition::kinds, so the order of kWarningCodes is also
// the order of the warning lines. A code not in the table gives -1, and measured() skips it.
int code_index(const std::string& code) {
  for (size_t i = 0; i < sizeof kWarningCodes / sizeof kWarningCodes[0]; ++i) {
    if (code == kWarningCodes[i]) return static_cast<int>(i);
  }
  return -1;
}

// The pointer leads into w.values, so it is good only as long as the warning is. Null means the
// warning has no value of that name.
const WarningValue* value_of(const RunWarning& w, const char* name) {
  for (const WarningValue& v : w.values) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// "80 samples" or "78 to 82 samples".
std::string range_text(int64_t low, int64_t high, const char* unit) {
  if (low == high) {
    return std::to_string(low) + " " + unit + (low == 1 || low == -1 ? "" : "s");
  }
  return std::to_string(low) + " to " + std::to_string(high) + " " + unit + "s";
}

std::string ms_text(int64_t samples, double rate) {
  return format_text("%.1f", static_cast<double>(samples) * 1000.0 / rate);
}

// "26.2 %" or "26.2 % to 29.7 %", of values in per mille.
std::string share_text(int64_t low, int64_t high) {
  const std::string text = format_text("%.1f %%", static_cast<double>(low) / 10.0);
  if (low == high) return text;
  return format_text("%.1f %% to ", static_cast<double>(low) / 10.0) +
         format_text("%.1f %%", static_cast<double>(high) / 10.0);
}

// What the pairs of one kind have, in the words of a closing line.
std::string kind_text(const std::string& code, int64_t low, int64_t high, double rate,
                      const int64_t* low2, const int64_t* high2) {
  if (code == "delay") {
    if (low > 0) {
      std::string ms = ms_text(low, rate);
      if (high != low) ms += " to " + ms_text(high, rate);
      return "the evaluated signal lags by " + range_text(low, high, "sample") + " (" + ms +
             " ms); " + (low == high ? "--delay " + std::to_string(low) + " or " : "") +
             "--delay auto compensates";
    }
    // Both ends are negative here, so negating them swaps their order: lags of -82 to -78 read "78
    // to 82 samples", and the milliseconds start from -high too. The --delay value keeps its sign.
    if (high < 0) {
      std::string ms = ms_text(-high, rate);
      if (high != low) ms += " to " + ms_text(-low, rate);
      return "the reference lags by " + range_text(-high, -low, "sample") + " (" + ms +
             " ms); " + (low == high ? "--delay " + std::to_string(low) + " or " : "") +
             "--delay auto compensates";
    }
    // What is left is a range that touches or spans zero, such as -3 to 5, where neither signal
    // lags in every pair.
    return "the signals are misaligned by lags of " + std::to_string(low) + " to " +
           std::to_string(high) + " samples; --delay auto compensates";
  }
  if (code == "inverted") {
    return "the evaluated signal is inverted against the reference; the segmental SNR assumes "
           "the same polarity";
  }
  if (code == "lengths_differ") return "the signals differ in length by more than one frame";
  if (code == "same_input") return "-i and -o are the same file";
  if (code == "header_length") {
    return "an audio file's header claims more samples than the file holds; what it holds is "
           "measured";
  }
  if (code == "length_clamped") return "a frame or window length above 4096 samples was taken as 4096";
  if (code == "window_raised") return "the window was raised for the lowest band";
  if (code == "vad_longer") return "the VAD file holds more flags than the run used";
  if (code == "mask_longer") return "the mask file holds more values than the run used";
  if (code == "no_active_frame") return "the VAD file marks every measured frame inactive";
  if (code == "no_band_measured") return "no band is measured";
  if (code == "trusted_frames") {
    return "more frames measured than the single-precision sums keep exact; split the "
           "recordings";
  }
  if (code == "distortion_nan") return "the distortion's band range holds no frequency bin";
  if (code == "silent_frames") {
    std::string text = "reference frames of digital silence are measured (" +
                       share_text(low, high) + " of the measured frames";
    if (low2 != nullptr) text += ", carrying " + share_text(*low2, *high2) + " of the distortion";
    return text + "); --gate-level 0 leaves them out";
  }
  return "no frame was measured";
}

// The reason as it is grouped: without the pair's own names, so that the
// same failure of two pairs is one reason.
std::string reason_key(const Pair& pair, std::string reason) {
  for (const std::string* name : {&pair.evaluated, &pair.reference}) {
    // An empty name would be found at every position, and each replacement would lengthen the text
    // by one, so the loop would never end.
    if (name->empty()) continue;
    for (size_t at = reason.find(*name); at != std::string::npos; at = reason.find(*name, at)) {
      reason.replace(at, name->size(), "\x01");
      // Goes on behind the one-byte marker, whatever the length of the name it replaced.
      at += 1;
    }
  }
  return reason;
}

}  // namespace

BatchTally::BatchTally(const std::vector<Pair>& pairs) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    ++condition_of(pairs[i].condition).pairs;
    // emplace keeps the first place if a key comes twice. The places count within the pairs handed
    // in, which after --resume are only those still to run.
    places_.emplace(record_key(pairs[i].condition, pairs[i].utterance), i);
  }
}

BatchTally::Condition& BatchTally::condition_of(const std::string& name) {
  auto found = conditions_.find(name);
  if (found != conditions_.end()) return found->second;
  // The name enters order_ together with its map entry, so each condition is listed once, in order
  // of first appearance, and at() finds every listed name. Map references stay valid when later
  // conditions are added.
  order_.push_back(name);
  return conditions_[name];
}

void BatchTally::measured(const Pair& pair, const std::vector<RunWarning>& warnings) {
  std::lock_guard<std::mutex> lock(mutex_);
  Condition& condition = condition_of(pair.condition);
  std::map<int, bool> seen;  // a kind counts a pair once
  for (const RunWarning& w : warnings) {
    const int index = code_index(w.code);
    if (index < 0) continue;
    int64_t value = 0;
    bool has_second = false;
    int64_t second = 0;
    if (w.code == "delay") {
      const WarningValue* lag = value_of(w, "lag");
      const WarningValue* ms = value_of(w, "ms");
      if (lag != nullptr) value = lag->integer;
      if (lag != nullptr && ms != nullptr && ms->number != 0) {
        // The sampling frequency is worked back from the two forms of the lag: 80 samples and 5.0
        // ms give 80 * 1000 / 5.0 = 16000. A lag of 0 ms tells nothing and would divide by zero.
        condition.kinds[index].rate = static_cast<double>(lag->integer) * 1000.0 / ms->number;
      }
    } else if (w.code == "silent_frames") {
      if (const WarningValue* share = value_of(w, "share")) {
        // Shares are kept as whole per mille, 0.262 as 262, so pairs that agree to that precision
        // print as one value and not as a range.
        value = static_cast<int64_t>(std::lround(share->number * 1000.0));
      }
      if (const WarningValue* share = value_of(w, "lsd_bin_share")) {
        has_second = true;
        second = static_cast<int64_t>(std::lround(share->number * 1000.0));
      }
    }
    Kind& kind = condition.kinds[index];
    // A further warning of the same kind from this pair widens the range but does not count the
    // pair again.
    if (seen[index]) {
      kind.low = std::min(kind.low, value);
      kind.high = std::max(kind.high, value);
      continue;
    }
    seen[index] = true;
    // While pairs is 0, low and high are only initial zeros. Without that test a first lag of 80
    // would leave low at 0.
    if (kind.pairs == 0 || value < kind.low) kind.low = value;
    if (kind.pairs == 0 || value > kind.high) kind.high = value;
    if (!has_second) {
      // One pair without the second value drops that range for the whole kind, for good, since it
      // would no longer speak for every pair counted.
      kind.second = false;
    } else if (kind.second) {
      if (kind.pairs == 0 || second < kind.low2) kind.low2 = second;
      if (kind.pairs == 0 || second > kind.high2) kind.high2 = second;
    }
    // Counted last, because the comparisons above take 0 to mean that no pair has set the ranges
    // yet.
    ++kind.pairs;
  }
}

void BatchTally::failed(const Pair& pair, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  Condition& condition = condition_of(pair.condition);
  const std::string key = reason_key(pair, reason);
  const auto found = places_.find(record_key(pair.condition, pair.utterance));
  // A pair the constructor did not see gets the number of known keys as its place, which sorts it
  // behind them when no key was repeated.
  const size_t place = found != places_.end() ? found->second : places_.size();
  Reason* r = nullptr;
  for (Reason& known : condition.reasons) {
    if (known.key == key) r = &known;
  }
  if (r == nullptr) {
    condition.reasons.emplace_back();
    // Taken after emplace_back, which may move the reasons elsewhere in memory.
    r = &condition.reasons.back();
    r->key = key;
    r->first = place;
    r->text = reason;
  } else if (place < r->first) {
    // A pair earlier in the plan takes over the wording: if place 7 fails first and place 3 later,
    // the line quotes place 3.
    r->first = place;
    r->text = reason;
  }
  ++r->pairs;
  r->utterances.emplace_back(place, pair.utterance);
  std::sort(r->utterances.begin(), r->utterances.end());
  // Sorting before the cut keeps the five earliest places. With 2, 4, 7, 9 and 11 held, a failure
  // at 5 pushes out 11. r->pairs still counts them all.
  if (r->utterances.size() > kNamedUtterances) r->utterances.resize(kNamedUtterances);
  // Has to come last, as sorting moves the elements and r may then point at another reason.
  std::sort(condition.reasons.begin(), condition.reasons.end(),
            [](const Reason& a, const Reason& b) { return a.first < b.first; });
}

std::vector<std::string> BatchTally::warning_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const std::string& name : order_) {
    const Condition& condition = conditions_.at(name);
    for (const auto& entry : condition.kinds) {
      const Kind& kind = entry.second;
      lines.push_back("tarvik-batch: warning: " + name + ": " + std::to_string(kind.pairs) +
                      " of " + std::to_string(condition.pairs) + " pairs: " +
                      kind_text(kWarningCodes[entry.first], kind.low, kind.high, kind.rate,
                                kind.second ? &kind.low2 : nullptr,
                                kind.second ? &kind.high2 : nullptr) +
                      "\n");
    }
  }
  return lines;
}

std::vector<std::string> BatchTally::failure_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const std::string& name : order_) {
    const Condition& condition = conditions_.at(name);
    for (const Reason& reason : condition.reasons) {
      std::string which;
      for (const auto& u : reason.utterances) which += (which.empty() ? "" : ", ") + u.second;
      // The count exceeds the names kept only when some were cut: seven failures show five names
      // and then the dots.
      if (reason.pairs > static_cast<int64_t>(reason.utterances.size())) which += ", ...";
      lines.push_back("tarvik-batch: " + name + ": " + std::to_string(reason.pairs) + " of " +
                      std::to_string(condition.pairs) + " pairs failed (" + which +
                      "): " + reason.text + "\n");
    }
  }
  return lines;
}

}  // namespace batch
}  // namespace tarvik
