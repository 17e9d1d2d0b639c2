#include "run/run_settings.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "analysis/analysis_buffers.h"
#include "analysis/limits.h"
#include "run/run_failure.h"

namespace tarvik {

namespace {

// Range of the worst-case computation length, in frames.
constexpr int32_t kMinWorstCase = 20;
constexpr int32_t kMaxWorstCase = 200;

std::string format_text(const char* format, const char* word) {
  const int size = std::snprintf(nullptr, 0, format, word);
  std::string text(static_cast<size_t>(size), '\0');
  std::snprintf(&text[0], text.size() + 1, format, word);
  return text;
}

bool is_directory(std::FILE* f) {
  struct stat info;
  return fstat(fileno(f), &info) == 0 && S_ISDIR(info.st_mode);
}

// A file option: opens `name` for `target` and prints its confirmation. An
// empty name gives the usage text where `empty_is_usage`; a file that cannot
// be opened, or a directory, gives the option's open-error message.
void file_option(NamedFile& target, const char* name, const char* mode, bool empty_is_usage,
                 const char* open_error_format, const char* confirmation_format,
                 std::FILE* console) {
  if (empty_is_usage && name[0] == '\0') throw usage_failure();
  FileHandle file(std::fopen(name, mode));
  if (file && is_directory(file.get())) file.reset();
  if (!file) throw RunFailure(format_text(open_error_format, name));
  target.file = std::move(file);
  target.name = name;
  std::fprintf(console, confirmation_format, name);
}

bool accepted_sampling_frequency(float fs) {
  return fs == 8000.0f || fs == 16000.0f || fs == 32000.0f || fs == 48000.0f;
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

void print_banner(std::FILE* console) {
  std::fputs("===================================================================\n", console);
  std::fputs("Orvenda, V1.0\n", console);
  std::fputs("-------------------------------------\n", console);
  std::fputs("Energy gain per critical band, segmental SNR and log spectral\n", console);
  std::fputs("distortion of an evaluated signal against its reference signal.\n", console);
  std::fputs("This program is provided \"as is\", without warranty of any kind;\n", console);
  std::fputs("its figures are meant for comparing processing stages, and the\n", console);
  std::fputs("user alone is responsible for the conclusions drawn from them.\n", console);
  std::fputs("===================================================================\n", console);
}

void print_usage(std::FILE* console) {
  std::fputs("Usage : tarvik  -i original_file  -o processed_file  -t results_file  -r Fs\n", console);
  std::fputs("[-v VAD file]\n", console);
  std::fputs("\n", console);
  std::fputs("    -i original_file  - reference binary file\n", console);
  std::fputs("    -o processed_file - evaluated binary file\n", console);
  std::fputs("    -t results_file   - results text file\n", console);
  std::fputs("    -r Fs             - sampling frequency [8000, 16000, 32000, 48000] in Hz\n\n", console);
  std::fputs("    -v VAD_file       - VAD Flag binary file (One 16 Bits Flag per Frame)\n", console);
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

int16_t low_16_bits(int32_t value) {
  const uint32_t low = static_cast<uint32_t>(value) & 0xFFFFu;
  return static_cast<int16_t>(low >= 0x8000u ? static_cast<int32_t>(low) - 0x10000
                                             : static_cast<int32_t>(low));
}

namespace {

// One option of the command line: its letter, whether it takes the next
// word, and what it does with it (open a file, store a value, print its
// confirmation).
struct OptionSpec {
  char letter;
  bool takes_word;
  void (*act)(RunSettings& settings, const char* word, std::FILE* console);
};

const OptionSpec kOptions[] = {
    {'i', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       file_option(s.original_file, word, "rb", true,
                   "Error opening reference input file: %s !!\n", "\nReference file:  %s\n",
                   console);
     }},
    {'o', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       file_option(s.processed_file, word, "rb", true,
                   "Error opening evaluated input file: %s !!\n", "Evaluated file:  %s\n",
                   console);
     }},
    {'t', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       file_option(s.results_file, word, "at", true, "Error opening results text file: %s !!\n",
                   "Results text file: %s\n", console);
     }},
    {'r', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       const double fs = std::strtod(word, nullptr);
       std::fprintf(console, "Sampling frequency = %5.2f Hz\n\n", fs);
       s.Fs = static_cast<float>(fs);
     }},
    {'v', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       file_option(s.VAD_file, word, "rb", true, "Error opening VAD input file: %s !!\n",
                   "VAD File:  %s\n\n", console);
     }},
    {'s', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       // An empty name is tried like any other, and fails to open.
       file_option(s.mask_file, word, "rb", false, "Error opening mask input file: %s !!\n",
                   "Mask file:  %s\n\n", console);
     }},
    {'f', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       s.l_frame = length_option(
           word, "Frame = %d samples\n",
           "Warning!!: l_frame has been set to its maximum allowed length of 4096 samples!",
           console);
       s.l_frame_word = word;
     }},
    {'l', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       s.l_fft = length_option(
           word, "FFT length = %d samples\n\n",
           "Warning!!: l_fft has been set to its maximum allowed length of 4096 samples!",
           console);
       s.l_fft_word = word;
     }},
    {'k', true,
     [](RunSettings& s, const char* word, std::FILE*) {
       const int32_t set = option_to_int32(word);
       // Taken as unsigned, so a negative value is out of range too.
       if (static_cast<uint32_t>(set) >= static_cast<uint32_t>(kBandSetCount)) {
         throw RunFailure(format_text("Invalid Set Chosen: %s\n", word));
       }
       s.band_set = set;
     }},
    {'b', true,
     [](RunSettings& s, const char* word, std::FILE*) {
       s.first_band = low_16_bits(option_to_int32(word));
       s.first_band_word = word;
     }},
    {'c', true,
     [](RunSettings& s, const char* word, std::FILE*) {
       s.last_band = low_16_bits(option_to_int32(word));
     }},
    {'w', true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       const int32_t length = option_to_int32(word);
       if (length > kMaxWorstCase) {
         s.wc_len = kMaxWorstCase;
         std::fprintf(console,
                      "Warning!!: Worst Case Computation Length Set to Maximum of %i Frames!\n",
                      kMaxWorstCase);
       } else if (length < kMinWorstCase) {
         s.wc_len = kMinWorstCase;
         std::fprintf(console,
                      "Warning!!: Worst Case Computation Length Set to Minimum of %i Frames!\n",
                      kMinWorstCase);
       } else {
         s.wc_len = length;
       }
     }},
    {'m', false, [](RunSettings& s, const char*, std::FILE*) { s.short_report = true; }},
};

const OptionSpec* find_option(char letter) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.letter == letter) return &spec;
  }
  return nullptr;
}

}  // namespace

RunSettings parse_command_line(int argc, const char* const* argv, std::FILE* console) {
  RunSettings settings;

  int i = 1;
  while (i < argc) {
    const char* option = argv[i];
    // The second character names the option; any further ones are ignored.
    if (option[0] != '-' || option[1] == '\0') throw usage_failure();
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

  if (settings.l_frame == 0) settings.l_frame = default_frame_length(settings.Fs);
  if (settings.l_fft == 0) settings.l_fft = settings.l_frame;

  if (!settings.original_file || !settings.processed_file || !settings.results_file ||
      !(settings.Fs >= 0.0f)) {
    throw usage_failure();
  }
  if (!accepted_sampling_frequency(settings.Fs)) {
    throw RunFailure("Incorrect sampling frequency specified.\n\n", true);
  }

  // Negative lengths and band numbers outside the band table cannot be run.
  if (settings.l_frame < 0) {
    throw RunFailure(format_text(
        "Invalid frame length: -f %s (the frame length must be 1 to 4096 samples)\n",
        settings.l_frame_word.c_str()), true);
  }
  if (settings.l_fft < 0) {
    throw RunFailure(format_text(
        "Invalid FFT length: -l %s (the FFT length must be 1 to 4096 samples)\n",
        settings.l_fft_word.c_str()), true);
  }
  if (settings.first_band < 0 || settings.first_band > kMaxFirstBand) {
    throw RunFailure(format_text(
        "Invalid first band: -b %s (the first band must be 0 to 25)\n",
        settings.first_band_word.c_str()), true);
  }
  return settings;
}

}  // namespace tarvik
