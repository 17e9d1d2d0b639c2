/*
 * Turns argv into either an information request or a RunSettings ready to run, and prints the
 * fixed texts around that. info_request only looks at the words and opens nothing;
 * parse_command_line carries out the scan's steps one by one, refuses a line that lacks a required
 * option, then lets the engine check the values and supply the lengths.
 */
#include "run/run_settings.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/console_texts.h"
#include "files/run_failure.h"
#include "options/option_help.h"
#include "options/option_scan.h"
#include "tarvik/tarvik.h"

namespace tarvik {

void print_banner(std::FILE* console) { std::fputs(frozen::kBanner, console); }

void print_usage(std::FILE* console) { std::fputs(frozen::kUsage, console); }

void print_help(std::FILE* console) {
  static const char* const kIntroduction =
      "Usage : tarvik  -i original_file  -o processed_file  -t results_file  -r Fs  [options]\n"
      "\n"
      "Compares an evaluated signal with its reference signal frame by frame and\n"
      "appends a band gain report, or with -m one condensed line, to the results\n"
      "text file.\n"
      "\n"
      "Signal files are headerless signed 16-bit little-endian PCM, or audio files\n"
      "with a header (WAV, WAV extensible, RF64, AIFF, FLAC, ...) holding mono\n"
      "16-bit PCM at the sampling frequency given with -r.\n"
      "\n";
  std::fputs(kIntroduction, console);
  std::fputs("Required:\n", console);
  std::fputs(option_help_block(OptionGroup::kRequired).c_str(), console);
  std::fputs("\nOptions:\n", console);
  std::fputs(option_help_block(OptionGroup::kOptional).c_str(), console);
  std::fputs("\nExit status: 0 after a completed run, 1 after any failure.\n", console);
}

InfoRequest info_request(int argc, const char* const* argv) {
  int i = 1;
  while (i < argc) {
    const char* word = argv[i];
    if (std::strcmp(word, "--help") == 0) return InfoRequest::kHelp;
    if (std::strcmp(word, "--version") == 0) return InfoRequest::kVersion;
    // A value is stepped over with its option: in "-i --help --version" the walk goes from word 1
    // to word 3 and answers kVersion. An option that lacks its value at the end just ends the
    // loop.
    i += option_takes_word(word) ? 2 : 1;
  }
  return InfoRequest::kNone;
}

namespace {

// The required options that a command line lacks, or a negative -r.
std::string missing_options_note(const RunFiles& files, const CommandLine& asked) {
  std::string missing;
  auto add = [&missing](const char* option) {
    // The separator goes before each option but the first: without -o and -r the note reads
    // "tarvik: missing -o, -r".
    missing += missing.empty() ? "" : ", ";
    missing += option;
  };
  if (!files.reference) add("-i");
  if (!files.evaluated) add("-o");
  if (!files.results) add("-t");
  if (asked.rate_word.empty()) add("-r");
  // The caller's test failed though nothing is missing, so the rate is what it refused.
  if (missing.empty()) return "tarvik: -r must not be negative\n";
  return "tarvik: missing " + missing + "\n";
}

}  // namespace

RunSettings parse_command_line(int argc, const char* const* argv, std::FILE* console) {
  RunSettings settings;

  // Each option's file opened, and its confirmation or warning printed, as
  // the scan met it; the first failure ends the run there.
  const std::vector<std::string> words(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
  for (const OptionStep& step : scan_options(words, settings.asked)) {
    // Carried out before its text is printed, so a step that throws leaves no confirmation behind.
    carry_out(step, settings.files);
    if (step.kind == OptionStep::kSay || step.kind == OptionStep::kOpen) {
      std::fputs(step.text.c_str(), console);
    }
  }

  const CommandLine& asked = settings.asked;
  const RunFiles& files = settings.files;
  // The negated comparison refuses a NaN rate too, which Fs < 0 would let through. A rate of 0
  // passes here and is left to the engine's check.
  if (!files.reference || !files.evaluated || !files.results || !(asked.Fs >= 0.0f)) {
    throw usage_failure(missing_options_note(files, asked));
  }
  // The engine checks the rate, the lengths and the first band, and puts
  // in the default lengths.
  Settings engine = engine_settings(asked);
  check_in_words(engine, settings.asked, nullptr);
  // `engine` is a separate record, so the lengths it ended up with are copied back for later
  // readers of `asked`.
  settings.asked.l_frame = static_cast<int16_t>(engine.frame_length);
  settings.asked.l_fft = static_cast<int16_t>(engine.window_length);
  return settings;
}

}  // namespace tarvik
