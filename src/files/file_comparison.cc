// compare_files() and compare_arrays(): a run of the pair as the tool runs
// it (run_pair), with a listener that collects its warnings and appends
// nothing.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "files/pair_run.h"
#include "files/run_failure.h"
#include "files/run_files.h"
#include "files/file_comparison.h"
#include "files/warnings.h"

namespace tarvik {

namespace {

// The library's error behind a failure, or the tool's text of it as one
// line without its line end.
[[noreturn]] void refuse(const RunFailure& failure) {
  // An engine error is thrown again as it was, so a caller sees the same type and code as from the
  // engine itself. Other failures fall through and become an Error holding the tool's text.
  if (failure.engine_error()) std::rethrow_exception(failure.engine_error());
  std::string text = failure.console_text();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  throw Error(ErrorCode::kInputFile, text);
}

// Keeps the warning lines; there is nothing to append to.
class CollectingListener final : public RunListener {
 public:
  // Holds a reference, not a copy, so the vector must outlive the listener; both callers declare
  // it just before.
  explicit CollectingListener(std::vector<std::string>& lines) : lines_(lines) {}
  void warning(const std::string& line) override { lines_.push_back(line); }
  void append(AppendFile&, const std::string&, AppendFile&, const std::string&) override {}

 private:
  std::vector<std::string>& lines_;
};

// Samples held by the caller, served as a file's reader serves them.
class ArrayReader final : public SampleReader {
 public:
  // The samples are not copied: the caller's array must stay in place until the run is over. The
  // count goes into the format too, so the length is known before any read.
  ArrayReader(const int16_t* samples, size_t count) : samples_(samples), count_(count) {
    format_.samples = static_cast<int64_t>(count);
  }

  int read(int16_t* dst, int count) override {
    // take() has already moved at_ past the samples, so the block to copy is the n samples that
    // end at at_.
    const int n = take(count);
    std::copy(samples_ + at_ - static_cast<size_t>(n), samples_ + at_, dst);
    return n;
  }
  int skip(int count) override { return take(count); }
  // Hands out a pointer into the caller's array and leaves the buffer argument unused, so nothing
  // is copied; got may be less than count at the end.
  const int16_t* read_view(int count, int& got, int16_t*) override {
    got = take(count);
    return samples_ + at_ - static_cast<size_t>(got);
  }
  // The whole array's count, wherever reading stands; the limit is ignored because nothing has to
  // be read to know it.
  SignalLength length(int64_t) override { return {static_cast<int64_t>(count_), true}; }
  const SignalFormat& format() const override { return format_; }

 private:
  int take(int count) {
    // A negative count must give 0 before the cast, which would turn it into a huge size. With
    // 1000 samples and at_ at 960, a request for 80 takes 40, and the next takes 0.
    const size_t n = count > 0 ? std::min(static_cast<size_t>(count), count_ - at_) : 0;
    at_ += n;
    return static_cast<int>(n);
  }

  const int16_t* samples_;
  size_t count_;
  // Never exceeds count_, so count_ - at_ in take() cannot wrap around.
  size_t at_ = 0;
  SignalFormat format_;
};

}  // namespace

FileComparison compare_files(const FilePair& names, const Settings& settings,
                             const FileRunOptions& options) {
  FileComparison out;
  try {
    RunFiles files;
    files.reference = open_input(names.reference, FileRole::kReference);
    files.evaluated = open_input(names.evaluated, FileRole::kEvaluated);
    if (!names.vad.empty()) files.vad = open_input(names.vad, FileRole::kVad);
    if (!names.mask.empty()) files.mask = open_input(names.mask, FileRole::kMask);
    PairRun run;
    run.settings = settings;
    run.delay = options.delay;
    run.frame_observer = options.frame_observer;
    std::vector<std::string> lines;
    CollectingListener listener(lines);
    PairOutcome outcome = run_pair(files, run, listener);
    out.setup = std::move(outcome.setup);
    out.results = std::move(outcome.results);
    out.inputs = std::move(outcome.described);
    out.coded_warnings = std::move(outcome.input_warnings);
    // The text lines are made from the coded warnings, so the two lists match entry for entry.
    for (const RunWarning& w : out.coded_warnings) out.warnings.push_back(warning_line(w));
  } catch (const RunFailure& failure) {
    refuse(failure);
  }
  return out;
}

ArrayComparison compare_arrays(const SignalArrays& arrays, const Settings& settings,
                               const DelayRequest& delay,
                               const FrameTraceObserver& frame_observer) {
  ArrayComparison out;
  try {
    RunFiles files;
    // Only readers are set; the named files stay empty, and the checks of file identity and header
    // length pass over such entries.
    files.reference_reader = std::make_unique<ArrayReader>(arrays.reference, arrays.reference_count);
    files.evaluated_reader = std::make_unique<ArrayReader>(arrays.evaluated, arrays.evaluated_count);
    // The pointer decides, not the count: a non-null array of zero length still counts as given
    // and ends at the first read.
    if (arrays.vad != nullptr) {
      files.vad_reader = std::make_unique<ArrayReader>(arrays.vad, arrays.vad_count);
    }
    if (arrays.mask != nullptr) {
      files.mask_reader = std::make_unique<ArrayReader>(arrays.mask, arrays.mask_count);
    }
    PairRun run;
    run.settings = settings;
    run.delay = delay;
    run.frame_observer = frame_observer;
    // The warnings name files: a client of arrays words its own.
    std::vector<std::string> unused;
    CollectingListener listener(unused);
    PairOutcome outcome = run_pair(files, run, listener);
    out.setup = std::move(outcome.setup);
    out.results = std::move(outcome.results);
    out.delay = outcome.described.delay;
  } catch (const RunFailure& failure) {
    refuse(failure);
  }
  return out;
}

}  // namespace tarvik
