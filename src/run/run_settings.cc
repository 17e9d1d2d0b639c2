#include "run/run_settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "analysis/limits.h"
#include "engine/console_texts.h"
#include "files/run_failure.h"
#include "tarvik/tarvik.h"

namespace tarvik {

namespace {

// Range of the worst-case computation length, in frames.
constexpr int32_t kMinWorstCase = 20;
constexpr int32_t kMaxWorstCase = 200;

// A file option: opens `name` for `role` and prints its confirmation. An
// empty name gives the usage text where `empty_is_usage`; a file that cannot
// be opened, or a directory, gives the role's open-error message.
template <typename File>
void file_option(File& target, File (*opener)(const std::string&, FileRole), const char* name,
                 FileRole role, bool empty_is_usage, const char* confirmation_format,
                 std::FILE* console) {
  if (empty_is_usage && name[0] == '\0') throw usage_failure();
  target = opener(name, role);
  std::fprintf(console, confirmation_format, name);
}

// Reads the option `-f` or `-l`: the 16-bit value, clamped to 4096 with a
// warning (no line end, and no confirmation line then).
int16_t length_option(const char* word, const char* confirmation,
                      const char* clamp_warning, std::FILE* console) {
  const int16_t value = low_16_bits(option_to_int32(word));
  if (value > kMaxLength) {
    std::fputs(clamp_warning, console);
    return kMaxLength;
  }
  std::fprintf(console, confirmation, value);
  return value;
}

}  // namespace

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

int32_t option_to_int32(const char* word) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(word);
  while (std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  // Unsigned arithmetic wraps modulo 2^32, as a 32-bit accumulator does.
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10u + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

namespace {

// Has the engine check `settings` (and put in its defaults); a refusal is
// worded with the user's word for the refused value, as the command line
// reads it: the word of the option that last set it (`word` for -k while
// the scan meets it), followed by the usage text, except for -k.
void check_in_words(Settings& settings, const CommandLine& asked, const char* word) {
  try {
    settings = check_settings(settings);
  } catch (const Error& error) {
    switch (error.setting()) {
      case Setting::kSamplingFrequency:
        throw RunFailure(std::string(error.what()) + "\n\n", true);
      case Setting::kFrameLength:
        throw RunFailure(error.text_with_value(asked.l_frame_word) + "\n", true);
      case Setting::kWindowLength:
        throw RunFailure(error.text_with_value(asked.l_fft_word) + "\n", true);
      case Setting::kBandSet:
        throw RunFailure(
            error.text_with_value(word != nullptr ? word : asked.band_set_word) + "\n");
      case Setting::kFirstBand:
        throw RunFailure(error.text_with_value(asked.first_band_word) + "\n", true);
      default:
        throw RunFailure(std::string(error.what()) + "\n");
    }
  }
}

// One option of the command line: its letter, whether it takes the next
// word, and what it does with it (open a file, store a value, print its
// confirmation).
struct OptionSpec {
  char letter;
  bool takes_word;
  void (*act)(RunSettings& run, const char* word, std::FILE* console);
};

const OptionSpec kOptions[] = {
    {'i', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       file_option(s.files.reference, open_input, word, FileRole::kReference, true,
                   "\nReference file:  %s\n", console);
     }},
    {'o', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       file_option(s.files.evaluated, open_input, word, FileRole::kEvaluated, true,
                   "Evaluated file:  %s\n", console);
     }},
    {'t', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       file_option(s.files.results, open_append, word, FileRole::kResults, true,
                   "Results text file: %s\n", console);
     }},
    {'r', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       const double fs = std::strtod(word, nullptr);
       std::fprintf(console, "Sampling frequency = %5.2f Hz\n\n", fs);
       s.asked.Fs = static_cast<float>(fs);
     }},
    {'v', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       file_option(s.files.vad, open_input, word, FileRole::kVad, true, "VAD File:  %s\n\n",
                   console);
     }},
    {'s', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       // An empty name is tried like any other, and fails to open.
       file_option(s.files.mask, open_input, word, FileRole::kMask, false, "Mask file:  %s\n\n",
                   console);
     }},
    {'f', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       s.asked.l_frame = length_option(word, "Frame = %d samples\n", frozen::kFrameClamped, console);
       s.asked.l_frame_word = word;
     }},
    {'l', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       s.asked.l_fft =
           length_option(word, "FFT length = %d samples\n\n", frozen::kWindowClamped, console);
       s.asked.l_fft_word = word;
     }},
    {'k', true,
     [](RunSettings& s, const char* word, std::FILE*) {
       // Refused as soon as it is met, before the options after it.
       Settings set;
       set.band_set = option_to_int32(word);
       check_in_words(set, s.asked, word);
       s.asked.band_set = set.band_set;
       s.asked.band_set_word = word;
     }},
    {'b', true,
     [](RunSettings& s, const char* word, std::FILE*) {
       s.asked.first_band = low_16_bits(option_to_int32(word));
       s.asked.first_band_word = word;
     }},
    {'c', true,
     [](RunSettings& s, const char* word, std::FILE*) {
       s.asked.last_band = low_16_bits(option_to_int32(word));
     }},
    {'w', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       const int32_t length = option_to_int32(word);
       if (length > kMaxWorstCase) {
         s.asked.wc_len = kMaxWorstCase;
         std::fprintf(console, frozen::kWorstCaseMaximum, kMaxWorstCase);
       } else if (length < kMinWorstCase) {
         s.asked.wc_len = kMinWorstCase;
         std::fprintf(console, frozen::kWorstCaseMinimum, kMinWorstCase);
       } else {
         s.asked.wc_len = length;
       }
     }},
    {'m', false, [](RunSettings& s, const char*, std::FILE*) { s.asked.condensed_line = true; }},
};

// The long options: whole words, none of them in the spirit of the letters'
// "any further characters are ignored".
struct LongOptionSpec {
  const char* name;
  bool takes_word;
  void (*act)(RunSettings& run, const char* word, std::FILE* console);
};

const LongOptionSpec kLongOptions[] = {
    {"--json", true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       file_option(s.files.json, open_append, word, FileRole::kJson, true,
                   "JSON record file: %s\n", console);
     }},
    {"--quiet", false, [](RunSettings& s, const char*, std::FILE*) { s.asked.quiet = true; }},
    // A whole number of MiB, 1 to 2^20 (1 TiB).
    {"--pipe-memory", true,
     [](RunSettings& s, const char* word, std::FILE*) {
       char* end = nullptr;
       errno = 0;
       const long long mib = std::strtoll(word, &end, 10);
       if (end == word || *end != '\0' || errno != 0 || mib < 1 || mib > (1LL << 20)) {
         throw RunFailure(std::string("Invalid pipe memory bound: --pipe-memory ") + word +
                          " (a whole number of MiB, 1 to 1048576)\n");
       }
       s.asked.pipe_memory_mib = mib;
     }},
    // Handled before the scan (info_request); met again here, they do nothing.
    {"--help", false, [](RunSettings&, const char*, std::FILE*) {}},
    {"--version", false, [](RunSettings&, const char*, std::FILE*) {}},
};

const OptionSpec* find_option(char letter) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.letter == letter) return &spec;
  }
  return nullptr;
}

const LongOptionSpec* find_long_option(const char* word) {
  for (const LongOptionSpec& spec : kLongOptions) {
    if (std::strcmp(spec.name, word) == 0) return &spec;
  }
  return nullptr;
}

}  // namespace

bool option_takes_word(const char* word) {
  const LongOptionSpec* long_spec = find_long_option(word);
  const OptionSpec* spec =
      word[0] == '-' && word[1] != '-' && word[1] != '\0' ? find_option(word[1]) : nullptr;
  return long_spec ? long_spec->takes_word : spec && spec->takes_word;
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

Settings engine_settings(const CommandLine& asked) {
  Settings s;
  s.sampling_frequency = static_cast<double>(asked.Fs);
  s.frame_length = asked.l_frame;
  s.window_length = asked.l_fft;
  s.band_set = asked.band_set;
  s.first_band = asked.first_band;
  s.last_band = asked.last_band;
  return s;
}

RunSettings parse_command_line(int argc, const char* const* argv, std::FILE* console) {
  RunSettings settings;

  int i = 1;
  while (i < argc) {
    const char* option = argv[i];
    // The second character names the option; any further ones are ignored.
    if (option[0] != '-' || option[1] == '\0') throw usage_failure();
    if (option[1] == '-') {
      const LongOptionSpec* long_spec = find_long_option(option);
      if (long_spec == nullptr) throw usage_failure();
      const char* long_word = nullptr;
      if (long_spec->takes_word) {
        if (i + 1 >= argc) throw usage_failure();
        long_word = argv[i + 1];
      }
      i += long_spec->takes_word ? 2 : 1;
      long_spec->act(settings, long_word, console);
      continue;
    }
    const OptionSpec* spec = find_option(option[1]);
    if (spec == nullptr) throw usage_failure();
    const char* word = nullptr;
    if (spec->takes_word) {
      if (i + 1 >= argc) throw usage_failure();
      word = argv[i + 1];
      i += 2;
    } else {
      ++i;
    }
    spec->act(settings, word, console);
  }

  const CommandLine& asked = settings.asked;
  const RunFiles& files = settings.files;
  if (!files.reference || !files.evaluated || !files.results || !(asked.Fs >= 0.0f)) {
    throw usage_failure();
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
