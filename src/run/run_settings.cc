#include "run/run_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "analysis/analysis_buffers.h"
#include "analysis/limits.h"
#include "run/results_append.h"
#include "run/run_failure.h"
#include "tarvik/tarvik.h"

namespace tarvik {

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd(other.fd), name(std::move(other.name)), created(other.created) {
  other.fd = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    name = std::move(other.name);
    created = other.created;
    other.fd = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd >= 0) ::close(fd);
}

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

// Opens an append-only output (-t, --json): a file that cannot be opened
// gives the option's open-error message, and a FIFO without a reader one
// more line on standard error that says so.
int open_for_append_or_refuse(const char* option, const char* name,
                              const char* open_error_format, bool& created) {
  const int fd = open_for_append(name, created);
  if (fd >= 0) return fd;
  struct stat info;
  if (errno == ENXIO && stat(name, &info) == 0 && S_ISFIFO(info.st_mode)) {
    std::fputs(fifo_without_reader_note(option, name).c_str(), stderr);
  }
  throw RunFailure(format_text(open_error_format, name));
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
       if (word[0] == '\0') throw usage_failure();
       bool created = false;
       const int fd = open_for_append_or_refuse(
           "-t", word, "Error opening results text file: %s !!\n", created);
       FileHandle file(fdopen(fd, "a"));
       if (!file) {
         close(fd);
         throw RunFailure(format_text("Error opening results text file: %s !!\n", word));
       }
       s.results_file.file = std::move(file);
       s.results_file.name = word;
       s.results_file.created = created;
       std::fprintf(console, "Results text file: %s\n", word);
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

// The long options: whole words, none of them in the spirit of the letters'
// "any further characters are ignored".
struct LongOptionSpec {
  const char* name;
  bool takes_word;
  void (*act)(RunSettings& settings, const char* word, std::FILE* console);
};

const LongOptionSpec kLongOptions[] = {
    {"--json", true,
     [](RunSettings& s, const char* word, std::FILE* console) {
       if (word[0] == '\0') throw usage_failure();
       AppendFile file;
       file.fd = open_for_append_or_refuse("--json", word,
                                           "Error opening JSON record file: %s !!\n",
                                           file.created);
       file.name = word;
       s.json_file = std::move(file);
       std::fprintf(console, "JSON record file: %s\n", word);
     }},
    {"--quiet", false, [](RunSettings& s, const char*, std::FILE*) { s.quiet = true; }},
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
