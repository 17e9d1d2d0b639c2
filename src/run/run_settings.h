// The command line: the banner, the usage text and the option scan that
// fills one CommandLine record and opens every file named.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "files/run_files.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// What the user asked for on the command line, as plain values: filled by
// the option scan, read by the run.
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

  // The argument words that last set -f, -l, -b and -k, for the refusals,
  // which show the user's word rather than the value read from it.
  std::string l_frame_word;
  std::string l_fft_word;
  std::string first_band_word;
  std::string band_set_word;
};

// One run as the command line gives it: what was asked, and the files it
// names, opened during the scan.
struct RunSettings {
  CommandLine asked;
  RunFiles files;
};

// The engine's settings for what was asked (all figures wanted).
Settings engine_settings(const CommandLine& asked);

// Prints the nine-line start-up banner.
void print_banner(std::FILE* console);

// Prints the usage text. Ending the run is the caller's business.
void print_usage(std::FILE* console);

// Prints the full usage text of --help: every option with its default and
// range.
void print_help(std::FILE* console);

// True when `word` is an option that takes the next word as its value.
bool option_takes_word(const char* word);

// What a command line asks for besides a run: --help or --version, found
// by the option scan's own walk over the words (so a file named "--help"
// after -i is a file name). The first of the two met wins.
enum class InfoRequest { kNone, kHelp, kVersion };
InfoRequest info_request(int argc, const char* const* argv);

// Integer conversion of an option word: leading white space, an optional
// sign, then decimal digits up to the first non-digit, accumulated in 32
// bits with wrap-around; no digits gives 0 ("abc" -> 0, "20ms" -> 20).
int32_t option_to_int32(const char* word);

// Scans argv[1..argc-1] (argv[0], the program name, is ignored), printing
// each option's confirmation or warning on `console` as it is met, opens the
// files named, and has the engine check the settings and apply its defaults
// after the scan. Throws RunFailure on the first failure met, in the
// command line's words.
RunSettings parse_command_line(int argc, const char* const* argv, std::FILE* console);

}  // namespace tarvik
