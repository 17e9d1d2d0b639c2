#include "run/run_settings.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/console_texts.h"
#include "files/run_failure.h"
#include "options/option_scan.h"
#include "tarvik/tarvik.h"

namespace tarvik {

void print_banner(std::FILE* console) { std::fputs(frozen::kBanner, console); }

void print_usage(std::FILE* console) { std::fputs(frozen::kUsage, console); }

void print_help(std::FILE* console) {
  static const char* const kLines[] = {
      "Usage : tarvik  -i original_file  -o processed_file  -t results_file  -r Fs  [options]",
      "",
      "Compares an evaluated signal with its reference signal frame by frame and",
      "appends a band gain report, or with -m one condensed line, to the results",
      "text file.",
      "",
      "Signal files are headerless signed 16-bit little-endian PCM, or audio files",
      "with a header (WAV, WAV extensible, RF64, AIFF, FLAC, ...) holding mono",
      "16-bit PCM at the sampling frequency given with -r.",
      "",
      "Required:",
      "    -i original_file  reference signal (the stage's input)",
      "    -o processed_file evaluated signal (the stage's output)",
      "    -t results_file   results text file, appended to",
      "    -r Fs             sampling frequency: 8000, 16000, 32000 or 48000 Hz",
      "",
      "Options:",
      "    -v VAD_file       one 16-bit flag per frame, nonzero = active: the band",
      "                      energies count active frames only (default: all frames)",
      "    -s mask_file      one 16-bit value per sample: a frame is measured when the",
      "                      first value of its stretch is 1 (default: every frame)",
      "    -f l_frame        frame length, 1 to 4096 samples (default: 20 ms)",
      "    -l l_fft          analysis window length, 1 to 4096 samples (default: the",
      "                      frame length; raised when the lowest band needs it)",
      "    -k band_set       critical band set, 0 to 5 (default: 1)",
      "                        0: 25 bands from 100 Hz   1: 3750, 7300, 16000 Hz",
      "                        2: 16000 Hz   3: 8000 Hz",
      "                        4: 100, 4000, 7500, 9600, 12800, 16000 Hz",
      "                        5: 100, 4000, 8000, 14000, 15000, 16000 Hz",
      "    -b first_band     first band of the spectral scans, 0 to 25 (default: 0)",
      "    -c last_band      last band of the log spectral distortion, -32768 to",
      "                      32767 (default: 24)",
      "    -w wc_len         worst-case computation length, 20 to 200 frames; changes",
      "                      no figure (default: 50)",
      "    -m                write the condensed line (segmental SNR and two log",
      "                      spectral distortions) instead of the band report",
      "    --json FILE       also append one JSON Lines record of the run to FILE",
      "    --quiet           leave out the progress line",
      "    --pipe-memory MIB bound on an audio file through a pipe that is held in",
      "                      memory to be decoded (FLAC, Ogg, ...), 1 to 1048576 MiB",
      "                      (default: 256)",
      "    --threads N       analyse the frames on N threads, 1 to 256; every N gives",
      "                      the same figures (default: 1)",
      "    --delay N|auto    drop the first N samples of the evaluated signal (N > 0)",
      "                      or -N of the reference (N < 0) before the run; auto",
      "                      drops what the delay estimate finds (default: none, and",
      "                      a warning on standard error when the signals are not",
      "                      aligned)",
      "    --frames FILE     also write one CSV row per frame read to FILE",
      "    --gate-level DB   leave out the frames whose reference level is below DB",
      "                      dB, as a mask value of 0 would (0: the frames of digital",
      "                      silence; default: none)",
      "    --help            print this text and exit",
      "    --version         print the version and exit",
      "",
      "Exit status: 0 after a completed run, 1 after any failure.",
  };
  for (const char* line : kLines) {
    std::fputs(line, console);
    std::fputc('\n', console);
  }
}

InfoRequest info_request(int argc, const char* const* argv) {
  int i = 1;
  while (i < argc) {
    const char* word = argv[i];
    if (std::strcmp(word, "--help") == 0) return InfoRequest::kHelp;
    if (std::strcmp(word, "--version") == 0) return InfoRequest::kVersion;
    i += option_takes_word(word) ? 2 : 1;
  }
  return InfoRequest::kNone;
}

namespace {

// The required options that a command line lacks, or a negative -r.
std::string missing_options_note(const RunFiles& files, const CommandLine& asked) {
  std::string missing;
  auto add = [&missing](const char* option) {
    missing += missing.empty() ? "" : ", ";
    missing += option;
  };
  if (!files.reference) add("-i");
  if (!files.evaluated) add("-o");
  if (!files.results) add("-t");
  if (asked.rate_word.empty()) add("-r");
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
    carry_out(step, settings.files);
    if (step.kind == OptionStep::kSay || step.kind == OptionStep::kOpen) {
      std::fputs(step.text.c_str(), console);
    }
  }

  const CommandLine& asked = settings.asked;
  const RunFiles& files = settings.files;
  if (!files.reference || !files.evaluated || !files.results || !(asked.Fs >= 0.0f)) {
    throw usage_failure(missing_options_note(files, asked));
  }
  // The engine checks the rate, the lengths and the first band, and puts
  // in the default lengths.
  Settings engine = engine_settings(asked);
  check_in_words(engine, settings.asked, nullptr);
  settings.asked.l_frame = static_cast<int16_t>(engine.frame_length);
  settings.asked.l_fft = static_cast<int16_t>(engine.window_length);
  return settings;
}

}  // namespace tarvik
