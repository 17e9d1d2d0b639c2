// The pairs of a batch: the rows of a plan CSV, or the files of a reference
// directory matched by relative path with those of each evaluated
// directory; and a machine's share of them.
#pragma once

#include <stdexcept>
#include <string>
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
  std::string reference;   // names to open
  std::string evaluated;
  std::string rate_word;   // the row's rate; empty: the header's, or -r
  PairOptions options;     // the batch's tarvik options with the row's on top
  // Known before the run: a file missing on one side of a directory pair.
  std::string failure;
};

// Reads a plan: a header line naming the columns condition, reference,
// evaluated and optionally rate, options and label, in any order; one row per
// further line. Fields are separated by commas and may be quoted ("a,b",
// "say ""x"""), a quoted field may hold line ends; CRLF line ends are taken,
// empty lines skipped. Names in the reference, evaluated and options columns
// are relative to the plan's directory. `base` are the batch's own tarvik
// options. Throws BatchError naming the file and line on a malformed plan,
// an unknown column, a row option tarvik would refuse as a word, or two rows
// of the same condition and utterance.
std::vector<Pair> read_plan(const std::string& plan_file, const PairOptions& base);

// One --evaluated NAME=DIR.
struct EvaluatedDirectory {
  std::string condition;
  std::string directory;
};

// The pairs of the files under `reference` (recursively; names starting
// with '.' are left out) with each evaluated directory's files at the same
// relative path, condition by condition in the order given, paths in byte
// order. A file present on one side only is a pair with its failure set.
std::vector<Pair> pair_directories(const std::string& reference,
                                   const std::vector<EvaluatedDirectory>& evaluated,
                                   const PairOptions& base);

// Share `shard` (1 .. shards) of the pairs: those whose position in the
// list, counted from 0, leaves shard - 1 modulo shards.
std::vector<Pair> take_shard(std::vector<Pair> pairs, int shard, int shards);

}  // namespace batch
}  // namespace tarvik
