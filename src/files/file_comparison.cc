// compare_files(): a run of the pair as the tool runs it (run_pair), with a
// listener that collects its warnings and appends nothing.
#include <exception>
#include <string>
#include <vector>

#include "files/pair_run.h"
#include "files/run_failure.h"
#include "files/run_files.h"
#include "files/file_comparison.h"

namespace tarvik {

namespace {

// The library's error behind a failure, or the tool's text of it as one
// line without its line end.
[[noreturn]] void refuse(const RunFailure& failure) {
  if (failure.engine_error()) std::rethrow_exception(failure.engine_error());
  std::string text = failure.console_text();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  throw Error(ErrorCode::kInputFile, text);
}

// Keeps the warning lines; there is nothing to append to.
class CollectingListener final : public RunListener {
 public:
  explicit CollectingListener(std::vector<std::string>& lines) : lines_(lines) {}
  void warning(const std::string& line) override { lines_.push_back(line); }
  void append(AppendFile&, const std::string&, AppendFile&, const std::string&) override {}

 private:
  std::vector<std::string>& lines_;
};

}  // namespace

FileComparison compare_files(const FilePair& names, const Settings& settings) {
  FileComparison out;
  try {
    RunFiles files;
    files.reference = open_input(names.reference, FileRole::kReference);
    files.evaluated = open_input(names.evaluated, FileRole::kEvaluated);
    if (!names.vad.empty()) files.vad = open_input(names.vad, FileRole::kVad);
    if (!names.mask.empty()) files.mask = open_input(names.mask, FileRole::kMask);
    PairRun run;
    run.settings = settings;
    CollectingListener listener(out.warnings);
    PairOutcome outcome = run_pair(files, run, listener);
    out.setup = std::move(outcome.setup);
    out.results = std::move(outcome.results);
    out.inputs = std::move(outcome.described);
  } catch (const RunFailure& failure) {
    refuse(failure);
  }
  return out;
}

}  // namespace tarvik
