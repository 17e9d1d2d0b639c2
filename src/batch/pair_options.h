// The tarvik options of a pair: the batch's own command line and a plan
// row's options column, read by the tool's own option scan
// (options/option_scan.h), word for word as tarvik reads its command line.
#pragma once

#include <string>
#include <vector>

#include "options/option_scan.h"

namespace tarvik {
namespace batch {

// What the words asked for, before any file is opened.
struct PairOptions {
  CommandLine asked;  // the values, the rate's word among them
  // The -v, -s and -k steps, in the order met, the names of -v and -s
  // relative to the plan's directory: tarvik opens each file, and refuses a
  // band set, as its scan meets it, so the first failure of a pair is the
  // one tarvik would print.
  std::vector<OptionStep> steps;
  // Every word read, with the names of -v and -s as they are opened: the
  // options of the equivalent tarvik command line.
  std::vector<std::string> words;
};

// Reads `words` into `options`, on top of what it holds. A file name given
// with -v or -s is taken relative to `file_directory` (empty: the current
// one). Returns an empty string, or what is wrong with the words ("unknown
// option -x", "-v needs a file name"): an option that tarvik would not run
// with and that the batch cannot give to every pair (-i, -o, --json,
// --frames, --threads ...).
std::string read_pair_options(const std::vector<std::string>& words, PairOptions& options,
                              const std::string& file_directory);

// What tarvik would refuse in the batch's own options, for the batch to
// refuse once before any pair runs: in the order met, the scan's refusals
// (-k, --delay, --pipe-memory) and the open errors of the files of -v and
// -s (each opened once to see, and closed), then the
// engine's check of the settings at `rate_word` (the batch's -r) or, when it
// is empty, at an accepted rate (no check but the rate's own depends on the
// rate). Returns an empty string, or one line in tarvik's words that names
// the option and its word ("-k 9: Invalid Set Chosen: 9").
std::string refused_setting(const PairOptions& options, const std::string& rate_word);

// `name` relative to `directory` (empty: the current one) unless absolute.
std::string path_under(const std::string& directory, const std::string& name);

// Splits an options field at blanks, tabs and line ends.
std::vector<std::string> split_words(const std::string& text);

}  // namespace batch
}  // namespace tarvik
