// The tool's option words, read in one place for every client: the option
// table (the letters and the long options, which of them take the next
// word, what each one sets, its help line and default, and what the batch
// runner does with it), the integer reading of a word, and the order in
// which the files named are opened and a setting refused.
//
// The tool's command line (src/run/) and the batch runner (src/batch/) both
// read options with scan_options(); neither keeps a table of its own. The
// help of both programs (option_help.h) and the vocabulary file that other
// tools read (vocabulary.h) are made from the same rows.
//
// A NEW OPTION IS ONE ROW of kOptionRows in option_scan.cc: its letter or
// long name, its word-taking flag, its help line and default, its batch
// policy and its action, which sets a CommandLine member and says what the
// option does (a file to open, a line to print, a refusal). A member for
// its value goes into CommandLine below, its default beside it.
//
// The scan opens nothing and prints nothing: it returns one OptionStep per
// option met, in order, and the client carries the steps out (the command
// line opens each file and prints each text as it comes to it; the batch
// keeps the -v, -s and -k steps of a pair for the pair's run and ignores the
// texts). Failures are steps too, so that a client stops where the scan met
// them, after carrying out the steps before.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "files/alignment.h"
#include "files/run_files.h"
#include "files/sample_reader.h"
#include "tarvik/report.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// What the option words asked for, as plain values: filled by the scan, read
// by the run.
// The defaults are the engine's (Settings) and the files layer's
// (kPipeMemoryBytes, kDefaultWorstCaseLength): --help prints them from here.
struct CommandLine {
  float Fs = -1.0f;            // -r, Hz; -1 until given
  int16_t l_frame = 0;         // -f, samples; the engine's default after the scan
  int16_t l_fft = 0;           // -l, samples; the engine's default after the scan
  int32_t band_set = kDefaultSettings.band_set;                        // -k
  int16_t first_band = static_cast<int16_t>(kDefaultSettings.first_band);  // -b
  int16_t last_band = static_cast<int16_t>(kDefaultSettings.last_band);    // -c
  int32_t wc_len = kDefaultWorstCaseLength;  // -w, 20..200 frames (affects no output)
  bool condensed_line = false; // -m: the condensed line instead of the band report
  bool quiet = false;          // --quiet: no progress line
  // --pipe-memory, MiB: bound on a piped audio file held in memory
  int64_t pipe_memory_mib = kPipeMemoryBytes >> 20;
  // --threads: threads analysing the frames (-1: not a number)
  int32_t threads = kDefaultSettings.threads;
  DelayRequest delay;          // --delay N|auto (absent: estimate and warn only)
  std::string frames_name;     // --frames FILE: the per-frame trace (empty: none)
  // --gate-level DB: frames whose reference level is below it are not
  // measured; minus infinity when not given.
  double gate_level = -std::numeric_limits<double>::infinity();

  // The word of -r as given; empty until given.
  std::string rate_word;
  // The argument words that last set -f, -l, -b and -k, for the refusals,
  // which show the user's word rather than the value read from it.
  std::string l_frame_word;
  std::string l_fft_word;
  std::string first_band_word;
  std::string band_set_word;
  std::string threads_word;
};

// One option met by the scan, and what the client is to do with it.
struct OptionStep {
  enum Kind {
    kSet,     // nothing to do: the option set a value
    kSay,     // print `text` (a confirmation, or a clamp's warning)
    kOpen,    // open the file `word` as `role`, then print `text`
    kRefuse,  // a setting out of range: fail with `text`, a refusal of its own
    kUsage,   // not a command line: fail with the usage text (why: `usage`)
  };
  // What is wrong with the words where kind is kUsage.
  enum Usage { kNone, kNotAnOption, kUnknownOption, kMissingWord, kEmptyName };

  Kind kind = kSet;
  Usage usage = kNone;
  std::string option;          // the option's word as given ("-f", "-fx", "--json")
  bool has_word = false;       // the option took the next word
  std::string word;            // that word
  bool names_file = false;     // a file option (also when refused for its word)
  FileRole role = FileRole::kReference;  // its role where names_file
  std::string text;
};

// How tarvik-batch takes an option.
enum class BatchPolicy {
  kEveryPair,  // on the batch's command line for every pair, or in a plan row for one
  kBatchOnly,  // the batch's own to give (its command line, plan or directories)
  kRefused,    // not taken by the batch at all
};

// The help's sections.
enum class OptionGroup { kRequired, kOptional };

// One row of the option table.
struct OptionRow {
  char letter;            // the option's letter ("-f"), or '\0' for a long option
  const char* long_name;  // the long option without its dashes ("threads"), or nullptr
  bool takes_word;        // takes the next word as its value
  const char* value_name; // the value's name in the help ("l_frame", "N|auto"), or nullptr
  OptionGroup group;
  // The help text. '\n' is where --help breaks the line; "{default}" stands
  // for default_text() and "{rates}" for the accepted sampling frequencies.
  const char* help;
  // The default, from the one place it is set; nullptr for none. '\n' as
  // in help.
  std::string (*default_text)();
  // Lines --help prints below the option's (the band sets of -k), or nullptr.
  const char* const* help_detail;
  BatchPolicy batch;
  // What the batch says where it does not take the option ("%s": the
  // option); nullptr for kEveryPair.
  const char* batch_refusal;
  void (*act)(CommandLine& asked, OptionStep& step);
};

// Every row, in the order --help lists them.
struct OptionRows {
  const OptionRow* first;
  size_t count;
  const OptionRow* begin() const { return first; }
  const OptionRow* end() const { return first + count; }
};
OptionRows option_rows();

// The row of an option word as the scan reads it ("-fx" is -f, "--json" a
// long option), or nullptr when the table has none.
const OptionRow* find_option_row(const std::string& word);

// The option as a user writes it: "-f" or "--threads".
std::string option_name(const OptionRow& row);

// Reads `words` (the options alone, no program name) into `asked`, on top
// of what it holds; the last of a repeated option wins. Returns one step per
// option met. The scan ends with the first kUsage step; it goes on after a
// kRefuse step (a client that stops there has the same values).
std::vector<OptionStep> scan_options(const std::vector<std::string>& words, CommandLine& asked);

// Carries out one step that opens a file or refuses a setting: opens the
// file into its slot of `files` (throwing as open_input and open_append do)
// or throws the refusal; kSet and kSay steps do nothing here, and kUsage
// throws usage_failure() with a note for standard error that names the
// option (usage_note).
void carry_out(const OptionStep& step, RunFiles& files);

// "tarvik: unknown option: -x\n" and the like: what a kUsage step met.
std::string usage_note(const OptionStep& step);

// True when `word` is an option that takes the next word as its value.
bool option_takes_word(const char* word);

// Integer conversion of an option word: leading white space, an optional
// sign, then decimal digits up to the first non-digit, accumulated in 32
// bits with wrap-around; no digits gives 0 ("abc" -> 0, "20ms" -> 20).
int32_t option_to_int32(const char* word);

// The engine's settings for what was asked (all figures wanted).
Settings engine_settings(const CommandLine& asked);

// The warnings of the lengths the scan clamped to the longest (-f, -l):
// the console said so in its own words as the scan met them.
std::vector<RunWarning> clamp_warnings(const CommandLine& asked);

// Has the engine check `settings` (and put in its defaults); a refusal is
// worded with the user's word for the refused value, as the command line
// reads it: the word of the option that last set it (`word` for -k while
// the scan meets it), followed by the usage text, except for -k.
// A refused rate also has a note for standard error naming -r, its word
// and the accepted rates.
void check_in_words(Settings& settings, const CommandLine& asked, const char* word);


}  // namespace tarvik
