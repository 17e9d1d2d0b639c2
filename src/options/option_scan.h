// The tool's option words, read in one place for every client: the option
// table (the letters and the long options, which of them take the next
// word, what each one sets), the integer reading of a word, the defaults,
// and the order in which the files named are opened and a setting refused.
//
// The tool's command line (src/run/) and the batch runner (src/batch/) both
// read options with scan_options(); neither keeps a table of its own.
//
// A NEW OPTION IS ONE ROW of kOptions (a letter) or kLongOptions (a whole
// word, "--name") in option_scan.cc: its word-taking flag and its action,
// which sets a CommandLine member and says what the option does (a file to
// open, a line to print, a refusal). A member for its value goes into
// CommandLine below, and its --help line into print_help() in
// src/run/run_settings.cc.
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
#include "tarvik/tarvik.h"

namespace tarvik {

// What the option words asked for, as plain values: filled by the scan, read
// by the run.
struct CommandLine {
  float Fs = -1.0f;            // -r, Hz; -1 until given
  int16_t l_frame = 0;         // -f, samples; the engine's default after the scan
  int16_t l_fft = 0;           // -l, samples; the engine's default after the scan
  int32_t band_set = 1;        // -k
  int16_t first_band = 0;      // -b
  int16_t last_band = 24;      // -c
  int32_t wc_len = 50;         // -w, 20..200 frames (affects no output)
  bool condensed_line = false; // -m: the condensed line instead of the band report
  bool quiet = false;          // --quiet: no progress line
  int64_t pipe_memory_mib = 256;  // --pipe-memory: bound on a piped audio file held in memory
  int32_t threads = 1;         // --threads: threads analysing the frames (-1: not a number)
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

// Has the engine check `settings` (and put in its defaults); a refusal is
// worded with the user's word for the refused value, as the command line
// reads it: the word of the option that last set it (`word` for -k while
// the scan meets it), followed by the usage text, except for -k.
// A refused rate also has a note for standard error naming -r, its word
// and the accepted rates.
void check_in_words(Settings& settings, const CommandLine& asked, const char* word);

// "8000, 16000, 32000 or 48000 Hz": the sampling frequencies the engine takes.
std::string accepted_rates_text();

}  // namespace tarvik
