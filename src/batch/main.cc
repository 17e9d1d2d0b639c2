// tarvik-batch: a whole data set of signal pairs in one process, on a pool
// of threads, one JSON Lines record per pair.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "batch/pair_options.h"
#include "batch/plan.h"
#include "batch/record_file.h"
#include "batch/resume_check.h"
#include "engine/whole_number.h"
#include "files/durable_append.h"
#include "options/exit_status.h"
#include "options/option_scan.h"
#include "tarvik/tarvik.h"

namespace {

using tarvik::ExitFailure;
using tarvik::ExitInterrupted;
using tarvik::ExitSuccess;
using tarvik::batch::BatchError;

const char kUsage[] =
    "Usage: tarvik-batch [tarvik options] --plan PLAN.csv --json OUT.jsonl [-t RESULTS]\n"
    "                    [-r Fs] [-j N] [--resume] [--shard K/N] [--quiet]\n"
    "       tarvik-batch [tarvik options] --reference DIR --evaluated NAME=DIR ...\n"
    "                    --json OUT.jsonl [...]\n";

const char* const kHelp[] = {
    "",
    "Compares every pair of a data set in one process, on a pool of threads, and",
    "appends one JSON Lines record per pair to OUT.jsonl: the figures of tarvik",
    "--json with the pair's condition, utterance and label, or the reason the pair",
    "failed.",
    "",
    "Pairs:",
    "    --plan PLAN.csv     a CSV with a header line naming the columns condition,",
    "                        reference, evaluated and optionally rate, options",
    "                        (tarvik options added to the batch's) and label, and",
    "                        any further column as a factor of the record (system,",
    "                        snr, ...); names relative to the plan's directory",
    "    --reference DIR     the reference files (every signal file below DIR) ...",
    "    --evaluated NAME=DIR  ... matched by relative path without the extension",
    "                        with those below DIR, as condition NAME (may be given",
    "                        several times)",
    "    --include GLOB      in directory mode, take the files whose relative path",
    "                        matches GLOB (may be given several times; default: the",
    "                        files of an audio or raw extension)",
    "    --factor-names A,B  in directory mode, split each NAME at '/' into the",
    "                        record's factors A and B (--evaluated sysB/snr05=DIR)",
    "",
    "Options:",
    "    --json OUT.jsonl    the record file, appended to (required)",
    "    -t RESULTS          also append each pair's results text report to RESULTS",
    "    -r Fs               sampling frequency of headerless signals (an audio",
    "                        file's header gives its own; a plan's rate column and",
    "                        an -r in its options column are checked against it)",
    "    -j N                threads (default: the cores available)",
    "    --resume            run only the pairs OUT.jsonl holds no record of",
    "    --shard K/N         run share K (1 .. N) of the pairs: every N-th, from the K-th",
    "    --quiet             no progress display, and no closing lines unless a pair",
    "                        failed (then those of the failed pairs)",
    "    --help, --version",
};

const char* const kHelpEnd[] = {
    "",
    "Exit status: 0 when every pair was measured, 1 when any failed (their records",
    "hold the reasons) or the batch could not run, 130 after an interrupt.",
};

// The help's line of the tarvik options the batch gives every pair: the
// option table's rows for every pair, but -r, which has its line above.
std::string pair_options_help() {
  const std::string indent(24, ' ');
  std::string out = "    tarvik options      ";
  size_t line_start = 0;
  bool first = true;
  auto add = [&](const std::string& item) {
    // Lines of at most 79 characters, the comma after the last item included.
    if (!first && out.size() - line_start + 2 + item.size() + 1 > 79) {
      out += ",\n";
      line_start = out.size();
      out += indent;
    } else if (!first) {
      out += ", ";
    }
    out += item;
    first = false;
  };
  for (const tarvik::OptionRow& row : tarvik::option_rows()) {
    if (row.batch != tarvik::BatchPolicy::kEveryPair || row.letter == 'r') continue;
    std::string item = tarvik::option_name(row);
    if (row.long_name != nullptr && row.value_name != nullptr) item += std::string(" ") + row.value_name;
    add(item);
  }
  add("as for tarvik, for every pair");
  return out + "\n";
}

void usage_failure(const std::string& message) {
  throw BatchError(message + "\n" + kUsage);
}

struct BatchCommand {
  std::string plan;
  std::string reference;
  std::vector<tarvik::batch::EvaluatedDirectory> evaluated;
  tarvik::batch::DirectoryChoice choice;  // --include, --factor-names
  std::string records;
  std::string results;
  std::string rate_word;
  int jobs = 0;
  bool resume = false;
  bool quiet = false;
  int shard = 1;
  int shards = 1;
  std::vector<std::string> tarvik_words;
  bool help = false;
  bool version = false;
};

int positive_number(const std::string& word, const char* what) {
  int64_t value = 0;
  if (!tarvik::read_whole_number(word, true, 1000000, value) || value < 1) {
    usage_failure(std::string("tarvik-batch: ") + what + " must be a whole number from 1: " + word);
  }
  return static_cast<int>(value);
}

BatchCommand scan_command_line(int argc, char** argv) {
  BatchCommand c;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_failure("tarvik-batch: " + word + " needs a value");
      return argv[++i];
    };
    if (word == "--help") {
      c.help = true;
    } else if (word == "--version") {
      c.version = true;
    } else if (word == "--plan") {
      c.plan = value();
    } else if (word == "--reference") {
      c.reference = value();
    } else if (word == "--evaluated") {
      const std::string v = value();
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
        usage_failure("tarvik-batch: --evaluated takes NAME=DIR: " + v);
      }
      c.evaluated.push_back({v.substr(0, eq), v.substr(eq + 1)});
    } else if (word == "--include") {
      const std::string v = value();
      if (v.empty()) usage_failure("tarvik-batch: --include needs a pattern");
      c.choice.include.push_back(v);
    } else if (word == "--factor-names") {
      const std::string v = value();
      c.choice.factor_names.clear();
      size_t from = 0;
      for (;;) {
        const size_t comma = v.find(',', from);
        const std::string name = v.substr(from, comma == std::string::npos ? comma : comma - from);
        if (name.empty() || name == "utterance" || name == "condition" || name == "label") {
          usage_failure("tarvik-batch: --factor-names takes names such as system,snr" +
                        std::string(name.empty() ? "" : " (not the record's own " + name + ")") +
                        ": " + v);
        }
        for (const std::string& earlier : c.choice.factor_names) {
          if (earlier == name) usage_failure("tarvik-batch: --factor-names names " + name + " twice");
        }
        c.choice.factor_names.push_back(name);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else if (word == "--json") {
      c.records = value();
      if (c.records.empty()) usage_failure("tarvik-batch: --json needs a file name");
    } else if (word == "--resume") {
      c.resume = true;
    } else if (word == "--quiet") {
      c.quiet = true;
    } else if (word == "--shard") {
      const std::string v = value();
      const size_t slash = v.find('/');
      if (slash == std::string::npos) usage_failure("tarvik-batch: --shard takes K/N: " + v);
      c.shard = positive_number(v.substr(0, slash), "the K of --shard K/N");
      c.shards = positive_number(v.substr(slash + 1), "the N of --shard K/N");
      if (c.shard > c.shards) usage_failure("tarvik-batch: --shard " + v + ": K is 1 to N");
    } else if (word == "--jobs" || word == "-j") {
      c.jobs = positive_number(value(), "-j");
    } else if (word.size() >= 2 && word[0] == '-' && word[1] == 't') {
      c.results = value();
      if (c.results.empty()) usage_failure("tarvik-batch: -t needs a file name");
    } else if (word.size() >= 2 && word[0] == '-' && word[1] == 'r') {
      c.rate_word = value();
    } else if (const tarvik::OptionRow* row = tarvik::find_option_row(word);
               row != nullptr || (word.size() >= 2 && word[0] == '-' && word[1] != '-')) {
      // A tarvik option, with its word where the option table says it takes
      // one (an unknown letter is taken with one, to be refused by its
      // name): read_pair_options takes it for every pair, or refuses it
      // with the table's reason.
      c.tarvik_words.push_back(word);
      if ((row == nullptr || row->takes_word) && i + 1 < argc) c.tarvik_words.push_back(argv[++i]);
    } else {
      usage_failure("tarvik-batch: unknown option " + word);
    }
  }
  return c;
}

// The cores this process may run on.
int available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

// Cuts `file` back from `from` bytes to `to` under its lock, only while it
// still holds `from` (a file already cut, or appended to by another run
// since, is left); `removed` says how much went. False, errno set, when the
// truncation fails.
bool cut_back(tarvik::batch::AppendTarget& file, int64_t from, int64_t to, int64_t& removed) {
  const tarvik::FileLock held(file.fd());
  removed = 0;
  if (file.size() != from || to > from) return true;
  if (!file.truncate(to)) return false;
  removed = from - to;
  return true;
}

int run(int argc, char** argv) {
  const BatchCommand command = scan_command_line(argc, argv);
  if (command.version) {
    std::printf("tarvik-batch %s\n", tarvik::version());
    return ExitSuccess;
  }
  if (command.help) {
    std::fputs(kUsage, stdout);
    for (const char* line : kHelp) std::printf("%s\n", line);
    std::fputs(pair_options_help().c_str(), stdout);
    for (const char* line : kHelpEnd) std::printf("%s\n", line);
    return ExitSuccess;
  }
  if (command.plan.empty() == command.reference.empty()) {
    usage_failure("tarvik-batch: give the pairs with --plan or with --reference and --evaluated");
  }
  if (!command.reference.empty() && command.evaluated.empty()) {
    usage_failure("tarvik-batch: --reference needs at least one --evaluated NAME=DIR");
  }
  if (!command.plan.empty() && !command.evaluated.empty()) {
    usage_failure("tarvik-batch: --evaluated goes with --reference, not with --plan");
  }
  if (!command.plan.empty() && !command.choice.include.empty()) {
    usage_failure("tarvik-batch: --include goes with --reference, not with --plan");
  }
  if (!command.plan.empty() && !command.choice.factor_names.empty()) {
    usage_failure("tarvik-batch: --factor-names goes with --reference (a plan's factors are its "
                  "further columns)");
  }
  if (command.records.empty()) usage_failure("tarvik-batch: --json OUT.jsonl is required");
  // Each condition's name splits into the factors before anything is read.
  for (const tarvik::batch::EvaluatedDirectory& side : command.evaluated) {
    if (!command.choice.factor_names.empty()) {
      tarvik::batch::condition_factors(side.condition, command.choice.factor_names);
    }
  }

  tarvik::batch::PairOptions base;
  const std::string wrong = tarvik::batch::read_pair_options(command.tarvik_words, base, "");
  if (!wrong.empty()) usage_failure("tarvik-batch: " + wrong);
  // A setting of the batch's own that tarvik refuses, or a -v or -s file
  // that cannot be opened: refused once, before the pairs are read and
  // anything is written (a row's are the row's).
  const std::string refused = tarvik::batch::refused_setting(base, command.rate_word);
  if (!refused.empty()) throw BatchError("tarvik-batch: " + refused);

  std::vector<tarvik::batch::Pair> pairs;
  if (command.plan.empty()) {
    tarvik::batch::DirectoryPairs found = tarvik::batch::pair_directories(
        command.reference, command.evaluated, command.choice, base);
    if (found.skipped > 0) {
      std::string examples;
      for (const std::string& example : found.skipped_examples) {
        examples += (examples.empty() ? "" : ", ") + example;
      }
      if (found.skipped > static_cast<int64_t>(found.skipped_examples.size())) examples += ", ...";
      std::fprintf(stderr, "tarvik-batch: %lld %s %s left out: %s\n",
                   static_cast<long long>(found.skipped), found.skipped == 1 ? "file" : "files",
                   command.choice.include.empty()
                       ? "of no known audio or raw extension (--include GLOB chooses the files)"
                       : "matching no --include GLOB",
                   examples.c_str());
    }
    pairs = std::move(found.pairs);
  } else {
    pairs = tarvik::batch::read_plan(command.plan, base);
  }
  std::vector<std::string> keys;
  for (const tarvik::batch::Pair& pair : pairs) {
    keys.push_back(tarvik::batch::record_key(pair.condition, pair.utterance));
  }
  pairs = tarvik::batch::take_shard(std::move(pairs), command.shard, command.shards);
  const int64_t batch_pairs = static_cast<int64_t>(pairs.size());
  const std::vector<tarvik::batch::Pair> all_pairs = pairs;

  tarvik::batch::AppendTarget records;
  records.open(command.records, "record file");
  tarvik::batch::AppendTarget results;
  if (!command.results.empty()) results.open(command.results, "results text file");
  if (results.is_open() && results.same_file(records)) {
    throw BatchError("the record file " + command.records + " is the results text file " +
                     command.results);
  }
  // The journal of one is not to be the other file.
  if (results.is_open() && (records.is_file(tarvik::journal_path(command.results)) ||
                            results.is_file(tarvik::journal_path(command.records)))) {
    throw BatchError("the record file " + command.records + " and the results text file " +
                     command.results + " are each other's journal (NAME-journal)");
  }
  // Nor the lock file, whose notes the batch writes and empties.
  if (results.is_open() && results.is_file(tarvik::batch::lock_path(command.records))) {
    throw BatchError("the results text file " + command.results +
                     " is the lock file of the record file " + command.records + " (NAME-lock)");
  }

  // One batch on the record file, for the whole batch; then what a killed
  // batch left is rolled back, before anything is counted.
  tarvik::batch::BatchLock lock;
  lock.acquire(command.records, tarvik::batch::plan_identity(keys, command.shards),
               command.shard, command.shards);
  // A batch that did not end leaves its journal beside each file, each
  // naming both files; a run that appended to either file since took that
  // file's name of it away (and may have left a journal of its own there,
  // of other files): then the notes no longer tell the file's end, and
  // the bytes past them may be that run's report.
  const bool journals_left =
      tarvik::journal_names_file(tarvik::journal_path(command.records), records.fd()) &&
      (!results.is_open() ||
       (tarvik::journal_names_file(tarvik::journal_path(command.records), results.fd()) &&
        tarvik::journal_names_file(tarvik::journal_path(command.results), records.fd())));
  std::vector<tarvik::AppendPart> outputs = {
      {records.fd(), command.records, "JSON record file", "", false}};
  if (results.is_open()) {
    outputs.push_back({results.fd(), command.results, "results text file", "", false});
  }
  const tarvik::AppendOutcome recovered = tarvik::recover_together(
      outputs, [](const std::string& line) { std::fputs(line.c_str(), stderr); });
  if (!recovered.appended) {
    std::string reason = recovered.reason;
    if (reason.empty()) {
      reason = outputs[recovered.failed].name + ": " + std::strerror(recovered.error);
    }
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    if (reason.compare(0, 8, "tarvik: ") == 0) reason.erase(0, 8);
    throw BatchError(reason);
  }
  // After a power failure the two files may each hold a different number
  // of the records written since the batch's last sync: both go back to
  // the last record that both hold whole. The cut is noted first, so that
  // a batch killed between the two truncations has it finished by the
  // next one (a cut it began is finished before any other).
  int64_t cut_from[2] = {records.size(), results.is_open() ? results.size() : -1};
  int64_t cut_to[2] = {0, 0};
  const bool finishing = lock.unfinished_cut(cut_from, cut_to);
  bool cutting = finishing;
  if (!cutting && journals_left &&
      lock.cut(cut_from[0], cut_from[1], cut_to[0], cut_to[1])) {
    if (!lock.note_cut(cut_from, cut_to)) {
      throw BatchError("cannot note the cut of the record file " + command.records +
                       " in its lock file: " + std::strerror(errno));
    }
    cutting = true;
  }
  int64_t removed[2] = {0, 0};
  if (cutting) {
    tarvik::batch::AppendTarget* files[2] = {&records, results.is_open() ? &results : nullptr};
    for (int f = 0; f < 2; ++f) {
      if (files[f] != nullptr && !cut_back(*files[f], cut_from[f], cut_to[f], removed[f])) {
        throw BatchError("cannot cut the " + std::string(f == 0 ? "record" : "results text") +
                         " file " + files[f]->name() + " back to its last synced record: " +
                         std::strerror(errno));
      }
    }
  }
  if (cutting && (!finishing || removed[0] > 0 || removed[1] > 0)) {
    std::fprintf(stderr,
                 "tarvik-batch: %s: removed the last %lld bytes%s, written after the last sync "
                 "of a batch that did not end (the files agree again at its last record both "
                 "hold)\n",
                 command.records.c_str(), static_cast<long long>(removed[0]),
                 results.is_open()
                     ? (", and " + std::to_string(removed[1]) + " of " + command.results).c_str()
                     : "");
  }

  int64_t recorded = 0;
  int64_t failed_before = 0;
  if (command.resume) {
    const tarvik::batch::RecordedPairs done = tarvik::batch::recorded_pairs(records, stderr);
    std::vector<tarvik::batch::Pair> left;
    for (tarvik::batch::Pair& pair : pairs) {
      const std::string key = tarvik::batch::record_key(pair.condition, pair.utterance);
      if (done.all.count(key) == 0) {
        left.push_back(std::move(pair));
      } else {
        ++recorded;
        if (done.failed.count(key) != 0) ++failed_before;
      }
    }
    pairs = std::move(left);
  } else if (records.size() > 0) {
    throw BatchError("the record file " + command.records +
                     " holds records already: give --resume to run only the pairs it has no "
                     "record of, or name another file");
  }
  tarvik::batch::BatchContext context;
  context.default_rate_word = command.rate_word;
  context.results_name = command.results;
  context.records_name = command.records;

  // A resumed batch goes on with the settings its records were made with.
  if (command.resume) {
    const std::string difference =
        tarvik::batch::resume_settings_difference(command.records, all_pairs, context);
    if (!difference.empty()) throw BatchError("tarvik-batch: " + difference);
  }

  tarvik::batch::BatchTally tally(pairs);
  context.tally = &tally;

  tarvik::batch::BatchRunSettings settings;
  settings.jobs = command.jobs > 0 ? command.jobs : available_cores();
  settings.quiet = command.quiet;
  settings.progress_log = &lock;
  lock.note_begin(records.size(), results.is_open() ? results.size() : -1);
  const tarvik::batch::BatchSummary summary = tarvik::batch::run_batch(
      pairs, context, records, results.is_open() ? &results : nullptr, settings, stderr);
  lock.note_end();

  if (summary.output_failed) return ExitFailure;
  // What the pairs' records say, condition by condition.
  if (!command.quiet) {
    for (const std::string& line : tally.warning_lines()) std::fputs(line.c_str(), stderr);
  }
  for (const std::string& line : tally.failure_lines()) std::fputs(line.c_str(), stderr);
  const int64_t failed = summary.failed + failed_before;
  std::string earlier;
  if (recorded > 0) {
    earlier = " (" + std::to_string(recorded) + " recorded before" +
              (failed_before > 0 ? ", of them " + std::to_string(failed_before) + " failed" : "") +
              ")";
  }
  if (summary.interrupted) {
    std::fprintf(stderr,
                 "tarvik-batch: interrupted: %lld pairs measured, %lld failed, %lld not run%s; "
                 "run the same command with --resume to run the rest\n",
                 static_cast<long long>(summary.measured), static_cast<long long>(summary.failed),
                 static_cast<long long>(summary.not_run), earlier.c_str());
    return ExitInterrupted;
  }
  if (failed > 0) {
    std::fprintf(stderr,
                 "tarvik-batch: %lld of %lld pairs failed%s; the reasons are in %s (the records "
                 "with an \"error\" field)\n",
                 static_cast<long long>(failed), static_cast<long long>(batch_pairs),
                 earlier.c_str(), command.records.c_str());
    return ExitFailure;
  }
  if (!command.quiet) {
    std::fprintf(stderr,
                 "tarvik-batch: %lld pairs measured%s, %.2f h of audio in %.1f s; records in %s\n",
                 static_cast<long long>(summary.measured), earlier.c_str(),
                 summary.audio_seconds / 3600.0, summary.wall_seconds, command.records.c_str());
  }
  return ExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe or beyond the file size limit fail instead of
  // ending the process, so the record can be rolled back.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // The terminating signals are taken by run_batch's wait, in one thread,
  // which decides when the process may end; every thread inherits the mask.
  const sigset_t held = tarvik::batch::batch_signals();
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
  try {
    return run(argc, argv);
  } catch (const BatchError& error) {
    std::string text = error.what();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const bool named = text.compare(0, 14, "tarvik-batch: ") == 0;
    std::fprintf(stderr, "%s%s\n", named ? "" : "tarvik-batch: ", text.c_str());
  } catch (const std::bad_alloc&) {
    std::fputs("tarvik-batch: out of memory\n", stderr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarvik-batch: unexpected failure: %s\n", error.what());
  }
  return ExitFailure;
}
