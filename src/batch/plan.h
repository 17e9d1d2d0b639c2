// The pairs of a batch: the rows of a plan CSV, or the files of a reference
// directory matched by relative path with those of each evaluated
// directory; and a machine's share of them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/pair_options.h"

namespace tarvik {
namespace batch {

// A failure of the batch as a whole (an unreadable plan, a bad option): a
// one-line text for standard error.
class BatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One pair to compare.
struct Pair {
  std::string condition;
  std::string utterance;   // the row's label, else its reference name as
                           // written; in directory mode the relative path
  std::string label;       // the row's label
  bool has_label = false;
  // The design's further columns (system, snr, speaker, ...) as name and
  // value, in the order of the plan's header or of --factor-names.
  std::vector<std::pair<std::string, std::string>> factors;
  bool has_factors = false;  // the batch names factors: the record has a
                             // "factors" object
  std::string reference;   // names to open
  std::string evaluated;
  std::string rate_word;   // the row's rate; empty: the header's, or -r
  PairOptions options;     // the batch's tarvik options with the row's on top
  // Known before the run: a file missing on one side of a directory pair.
  std::string failure;
};

// Reads a plan: a header line naming the columns condition, reference,
// evaluated and optionally rate, options and label, and any further column
// (a factor of the design, such as system or snr), in any order; one row per
// further line. Fields are separated by commas and may be quoted ("a,b",
// "say ""x"""), a quoted field may hold line ends; CRLF line ends are taken,
// empty lines skipped. Names in the reference, evaluated and options columns
// are relative to the plan's directory. `base` are the batch's own tarvik
// options. Throws BatchError naming the file and line on a malformed plan,
// a column without a name or named utterance, a row option tarvik would
// refuse as a word, two rows of the same condition and utterance, or a plan
// without a row.
std::vector<Pair> read_plan(const std::string& plan_file, const PairOptions& base);

// One --evaluated NAME=DIR.
struct EvaluatedDirectory {
  std::string condition;
  std::string directory;
};

// What directory mode is given beside the directories.
struct DirectoryChoice {
  // --include GLOB words: a file is taken when its relative path matches
  // one of them (fnmatch, '*' matching '/' too); none given: when its
  // extension is one of a signal (known_signal_extension).
  std::vector<std::string> include;
  // --factor-names: each condition NAME is split at '/' into one value
  // per name.
  std::vector<std::string> factor_names;
};

// True for the extension (without its dot, any case) of an audio container
// the reader opens or of headerless 16-bit samples (pcm, raw, ...).
bool known_signal_extension(const std::string& extension);

// Splits a condition NAME into the values of `factor_names` at '/'.
// Throws BatchError when the count of parts is not that of the names.
std::vector<std::pair<std::string, std::string>> condition_factors(
    const std::string& condition, const std::vector<std::string>& factor_names);

// The pairs of a reference directory with the evaluated ones, and the files
// that were left out.
struct DirectoryPairs {
  std::vector<Pair> pairs;
  int64_t skipped = 0;                 // files not taken (no signal extension,
                                       // or matching no --include)
  std::vector<std::string> skipped_examples;  // the first few of them, as paths
};

// The pairs of the files under `reference` (recursively; names starting
// with '.' are left out, and files that `choice` does not take) with each
// evaluated directory's files at the same relative path without the
// extension (u00.wav meets u00.flac), condition by condition in the order
// given, by the utterance in byte order. The utterance is the reference's
// relative path, else the evaluated file's. A file present on one side
// only is a pair with its failure set. Throws BatchError on two files of
// one stem in a directory (naming both), a directory without a file taken,
// or an evaluated directory none of whose files meets a reference file.
DirectoryPairs pair_directories(const std::string& reference,
                                const std::vector<EvaluatedDirectory>& evaluated,
                                const DirectoryChoice& choice, const PairOptions& base);

// Share `shard` (1 .. shards) of the pairs: those whose position in the
// list, counted from 0, leaves shard - 1 modulo shards.
std::vector<Pair> take_shard(std::vector<Pair> pairs, int shard, int shards);

}  // namespace batch
}  // namespace tarvik
