// Command line and run settings: the banner, the usage text and the option
// scan that fills one RunSettings record and opens every file named.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace tarvik {

class AudioSource;

// Closes a file when its owner goes; the standard library flushes it.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// An open file together with the name it was opened under (for messages).
struct NamedFile {
  FileHandle file;
  std::string name;

  explicit operator bool() const { return file != nullptr; }
  std::FILE* get() const { return file.get(); }

  // For the results text file: the run created it (it did not exist).
  bool created = false;

  // For the two signal files: the reader that knows whether the file is
  // headerless PCM or an audio file with a header (set by open_signal_inputs).
  std::shared_ptr<AudioSource> audio;
};

// A file descriptor opened for appending (the --json record file), closed
// when its owner goes.
struct AppendFile {
  int fd = -1;
  std::string name;
  bool created = false;  // the run created it (it did not exist)

  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  ~AppendFile();
  explicit operator bool() const { return fd >= 0; }
};

// Every setting of one run. Filled once by parse_command_line; afterwards
// only prepare_band_set changes it (it may raise l_fft).
struct RunSettings {
  NamedFile original_file;   // -i: reference signal, "rb"
  NamedFile processed_file;  // -o: evaluated signal, "rb"
  NamedFile results_file;    // -t: results text file, "at"
  NamedFile VAD_file;        // -v: optional, one 16-bit flag per frame
  NamedFile mask_file;       // -s: optional, one 16-bit value per sample

  float Fs = -1.0f;          // -r, Hz; -1 until given
  int16_t l_frame = 0;       // -f, samples; 0 = 20 ms at Fs
  int16_t l_fft = 0;         // -l, samples; 0 = l_frame
  int32_t band_set = 1;      // -k, 0..5
  int16_t first_band = 0;    // -b
  int16_t last_band = 24;    // -c
  int32_t wc_len = 50;       // -w, 20..200 frames (affects no output)
  bool short_report = false; // -m: condensed one-line result
  AppendFile json_file;      // --json: one JSON Lines record per completed run
  bool quiet = false;        // --quiet: no progress line

  // The argument words that last set l_frame, l_fft and first_band, for
  // the messages that reject lengths and band numbers the run cannot use.
  std::string l_frame_word;
  std::string l_fft_word;
  std::string first_band_word;
};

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

// The low 16 bits of a 32-bit value read as two's complement
// (65536 -> 0, 65636 -> 100, 40000 -> -25536).
int16_t low_16_bits(int32_t value);

// Scans argv[1..argc-1] (argv[0], the program name, is ignored), printing
// each option's confirmation or warning on `console` as it is met, opens the
// files named and applies the defaults and tests that follow the scan.
// Throws RunFailure on the first failure met.
RunSettings parse_command_line(int argc, const char* const* argv, std::FILE* console);

}  // namespace tarvik
