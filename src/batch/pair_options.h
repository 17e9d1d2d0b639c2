// The tarvik options of a pair: the batch's own command line and a plan
// row's options column, read word for word as tarvik reads its command line
// (the option's letter is all that counts, the last of a repeated option
// wins, integer words are read up to the first non-digit).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {
namespace batch {

// What the words asked for, before any file is opened.
struct PairOptions {
  std::string rate_word;       // -r as given; empty when not given
  int16_t frame_length = 0;    // -f; 0 = 20 ms at the rate
  int16_t window_length = 0;   // -l; 0 = the frame length
  int32_t band_set = 1;        // -k
  int16_t first_band = 0;      // -b
  int16_t last_band = 24;      // -c
  int32_t worst_case_length = 50;  // -w, clamped to 20 .. 200
  bool condensed = false;      // -m
  // -v and -s, in the order met, with -k refusals among them: tarvik opens
  // each file, and refuses a band set, as its scan meets it, so the first
  // failure of a pair is the one tarvik would print.
  struct Step {
    char letter;               // 'v', 's' or 'k'
    std::string word;
  };
  std::vector<Step> steps;
  std::string vad_file;        // the last -v; empty when none
  std::string mask_file;       // the last -s; empty when none
  bool vad_given = false;
  bool mask_given = false;
  std::string frame_length_word, window_length_word, first_band_word;
  // Every word read, with the names of -v and -s as they are opened: the
  // options of the equivalent tarvik command line.
  std::vector<std::string> words;
};

// Reads `words` into `options`, on top of what it holds. `resolve` turns a
// file name given with -v or -s into the name to open (a plan's names are
// relative to the plan's directory). Returns an empty string, or what is
// wrong with the words ("unknown option -x", "-v needs a file name"): an
// option that tarvik would not run with and that the batch cannot give to
// every pair (-i, -o, --json ...).
std::string read_pair_options(const std::vector<std::string>& words, PairOptions& options,
                              const std::string& file_directory);

// Integer word as tarvik reads it: leading white space, an optional sign,
// decimal digits up to the first non-digit, in 32 bits with wrap-around.
int32_t option_to_int32(const char* word);

// The low 16 bits of a 32-bit value read as two's complement.
int16_t low_16_bits(int32_t value);

// `name` relative to `directory` (empty: the current one) unless absolute.
std::string path_under(const std::string& directory, const std::string& name);

// Splits an options field at blanks, tabs and line ends.
std::vector<std::string> split_words(const std::string& text);

}  // namespace batch
}  // namespace tarvik
