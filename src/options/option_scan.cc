#include "options/option_scan.h"

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/limits.h"
#include "engine/console_texts.h"
#include "files/run_failure.h"

namespace tarvik {

namespace {

// Range of the worst-case computation length, in frames.
constexpr int32_t kMinWorstCase = 20;
constexpr int32_t kMaxWorstCase = 200;

// `format` filled in as printf fills it in.
template <typename... Values>
std::string formatted(const char* format, Values... values) {
  const int size = std::snprintf(nullptr, 0, format, values...);
  if (size <= 0) return std::string();
  std::string text(static_cast<size_t>(size), '\0');
  std::snprintf(&text[0], text.size() + 1, format, values...);
  return text;
}

// A file option: opens `name` for `role` and says its confirmation. An
// empty name gives the usage text where `empty_is_usage`; a file that cannot
// be opened, or a directory, gives the role's open-error message.
void file_option(OptionStep& step, FileRole role, bool empty_is_usage,
                 const char* confirmation_format) {
  step.names_file = true;
  step.role = role;
  if (empty_is_usage && step.word.empty()) {
    step.kind = OptionStep::kUsage;
    step.usage = OptionStep::kEmptyName;
    return;
  }
  step.kind = OptionStep::kOpen;
  step.text = formatted(confirmation_format, step.word.c_str());
}

// Reads the option `-f` or `-l`: the 16-bit value, clamped to 4096 with a
// warning (no line end, and no confirmation line then).
int16_t length_option(OptionStep& step, const char* confirmation, const char* clamp_warning) {
  const int16_t value = low_16_bits(option_to_int32(step.word.c_str()));
  step.kind = OptionStep::kSay;
  if (value > kMaxLength) {
    step.text = clamp_warning;
    return kMaxLength;
  }
  step.text = formatted(confirmation, value);
  return value;
}

// One option of the command line: its letter, whether it takes the next
// word, and what it does with it (set a value, say what to open, print or
// refuse).
struct OptionSpec {
  char letter;
  bool takes_word;
  void (*act)(CommandLine& asked, OptionStep& step);
};

const OptionSpec kOptions[] = {
    {'i', true,
     [](CommandLine&, OptionStep& step) {
       file_option(step, FileRole::kReference, true, "\nReference file:  %s\n");
     }},
    {'o', true,
     [](CommandLine&, OptionStep& step) {
       file_option(step, FileRole::kEvaluated, true, "Evaluated file:  %s\n");
     }},
    {'t', true,
     [](CommandLine&, OptionStep& step) {
       file_option(step, FileRole::kResults, true, "Results text file: %s\n");
     }},
    {'r', true,
     [](CommandLine& asked, OptionStep& step) {
       const double fs = std::strtod(step.word.c_str(), nullptr);
       step.kind = OptionStep::kSay;
       step.text = formatted("Sampling frequency = %5.2f Hz\n\n", fs);
       asked.Fs = static_cast<float>(fs);
       asked.rate_word = step.word;
     }},
    {'v', true,
     [](CommandLine&, OptionStep& step) {
       file_option(step, FileRole::kVad, true, "VAD File:  %s\n\n");
     }},
    {'s', true,
     [](CommandLine&, OptionStep& step) {
       // An empty name is tried like any other, and fails to open.
       file_option(step, FileRole::kMask, false, "Mask file:  %s\n\n");
     }},
    {'f', true,
     [](CommandLine& asked, OptionStep& step) {
       asked.l_frame = length_option(step, "Frame = %d samples\n", frozen::kFrameClamped);
       asked.l_frame_word = step.word;
     }},
    {'l', true,
     [](CommandLine& asked, OptionStep& step) {
       asked.l_fft = length_option(step, "FFT length = %d samples\n\n", frozen::kWindowClamped);
       asked.l_fft_word = step.word;
     }},
    {'k', true,
     [](CommandLine& asked, OptionStep& step) {
       // Refused as soon as it is met, before the options after it.
       Settings set;
       set.band_set = option_to_int32(step.word.c_str());
       try {
         check_in_words(set, asked, step.word.c_str());
       } catch (const RunFailure& refusal) {
         step.kind = OptionStep::kRefuse;
         step.text = refusal.console_text();
         return;
       }
       asked.band_set = set.band_set;
       asked.band_set_word = step.word;
     }},
    {'b', true,
     [](CommandLine& asked, OptionStep& step) {
       asked.first_band = low_16_bits(option_to_int32(step.word.c_str()));
       asked.first_band_word = step.word;
     }},
    {'c', true,
     [](CommandLine& asked, OptionStep& step) {
       asked.last_band = low_16_bits(option_to_int32(step.word.c_str()));
     }},
    {'w', true,
     [](CommandLine& asked, OptionStep& step) {
       const int32_t length = option_to_int32(step.word.c_str());
       if (length > kMaxWorstCase) {
         asked.wc_len = kMaxWorstCase;
         step.kind = OptionStep::kSay;
         step.text = formatted(frozen::kWorstCaseMaximum, kMaxWorstCase);
       } else if (length < kMinWorstCase) {
         asked.wc_len = kMinWorstCase;
         step.kind = OptionStep::kSay;
         step.text = formatted(frozen::kWorstCaseMinimum, kMinWorstCase);
       } else {
         asked.wc_len = length;
       }
     }},
    {'m', false, [](CommandLine& asked, OptionStep&) { asked.condensed_line = true; }},
};

// The long options: whole words, none of them in the spirit of the letters'
// "any further characters are ignored". A new long option is one row here.
struct LongOptionSpec {
  const char* name;
  bool takes_word;
  void (*act)(CommandLine& asked, OptionStep& step);
};

const LongOptionSpec kLongOptions[] = {
    {"--json", true,
     [](CommandLine&, OptionStep& step) {
       file_option(step, FileRole::kJson, true, "JSON record file: %s\n");
     }},
    {"--quiet", false, [](CommandLine& asked, OptionStep&) { asked.quiet = true; }},
    {"--delay", true,
     [](CommandLine& asked, OptionStep& step) {
       if (!parse_delay_word(step.word, asked.delay)) {
         step.kind = OptionStep::kRefuse;
         step.text = "Invalid delay: --delay " + step.word +
                     " (a whole number of samples, at most 1000000000 either way, or auto)\n";
         return;
       }
       step.kind = OptionStep::kSay;
       step.text = "Delay: " + step.word + "\n";
     }},
    {"--frames", true,
     [](CommandLine& asked, OptionStep& step) {
       if (step.word.empty()) {
         step.kind = OptionStep::kUsage;
         step.usage = OptionStep::kEmptyName;
         return;
       }
       asked.frames_name = step.word;
       step.kind = OptionStep::kSay;
       step.text = "Frame trace file: " + step.word + "\n";
     }},
    // A whole number of MiB, 1 to 2^20 (1 TiB).
    {"--pipe-memory", true,
     [](CommandLine& asked, OptionStep& step) {
       const char* word = step.word.c_str();
       char* end = nullptr;
       errno = 0;
       const long long mib = std::strtoll(word, &end, 10);
       if (end == word || *end != '\0' || errno != 0 || mib < 1 || mib > (1LL << 20)) {
         step.kind = OptionStep::kRefuse;
         step.text = "Invalid pipe memory bound: --pipe-memory " + step.word +
                     " (a whole number of MiB, 1 to 1048576)\n";
         return;
       }
       asked.pipe_memory_mib = mib;
     }},
    // A new option, so its word is read strictly: decimal digits and nothing
    // else, or it is refused as out of range when the engine checks it.
    // Nothing is printed, so that every count gives the same console output.
    {"--threads", true,
     [](CommandLine& asked, OptionStep& step) {
       const std::string& word = step.word;
       int32_t count = word.empty() ? -1 : 0;
       for (const char c : word) {
         count = c >= '0' && c <= '9' && count >= 0 && count <= 100000 ? count * 10 + (c - '0')
                                                                         : -1;
       }
       asked.threads = count;
       asked.threads_word = word;
     }},
    // A level in dB: a decimal number, -200 to 200.
    {"--gate-level", true,
     [](CommandLine& asked, OptionStep& step) {
       const char* word = step.word.c_str();
       char* end = nullptr;
       const double level = std::strtod(word, &end);
       const bool number = end != word && *end == '\0' && std::isfinite(level) &&
                           std::strspn(word, "+-0123456789.") == step.word.size();
       if (!number || level < -200 || level > 200) {
         step.kind = OptionStep::kRefuse;
         step.text = "Invalid gate level: --gate-level " + step.word +
                     " (a level in dB, -200 to 200)\n";
         return;
       }
       asked.gate_level = level;
       step.kind = OptionStep::kSay;
       step.text = "Gate level: " + step.word + " dB\n";
     }},
    // Handled before the scan (info_request); met again here, they do nothing.
    {"--help", false, [](CommandLine&, OptionStep&) {}},
    {"--version", false, [](CommandLine&, OptionStep&) {}},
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

void check_in_words(Settings& settings, const CommandLine& asked, const char* word) {
  try {
    settings = check_settings(settings);
  } catch (const Error& error) {
    switch (error.setting()) {
      case Setting::kSamplingFrequency:
        throw RunFailure(std::string(error.what()) + "\n\n", true,
                         "tarvik: -r " + asked.rate_word + ": the sampling frequency must be " +
                             accepted_rates_text() + "\n");
      case Setting::kFrameLength:
        throw RunFailure(error.text_with_value(asked.l_frame_word) + "\n", true);
      case Setting::kWindowLength:
        throw RunFailure(error.text_with_value(asked.l_fft_word) + "\n", true);
      case Setting::kBandSet:
        throw RunFailure(
            error.text_with_value(word != nullptr ? word : asked.band_set_word) + "\n");
      case Setting::kFirstBand:
        throw RunFailure(error.text_with_value(asked.first_band_word) + "\n", true);
      case Setting::kThreads:
        throw RunFailure(error.text_with_value(asked.threads_word) + "\n");
      default:
        throw RunFailure(std::string(error.what()) + "\n");
    }
  }
}

std::string accepted_rates_text() {
  std::string text;
  const size_t count = sizeof kSamplingFrequencies / sizeof kSamplingFrequencies[0];
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += i + 1 == count ? " or " : ", ";
    text += std::to_string(kSamplingFrequencies[i]);
  }
  return text + " Hz";
}

Settings engine_settings(const CommandLine& asked) {
  Settings s;
  s.sampling_frequency = static_cast<double>(asked.Fs);
  s.frame_length = asked.l_frame;
  s.window_length = asked.l_fft;
  s.band_set = asked.band_set;
  s.first_band = asked.first_band;
  s.last_band = asked.last_band;
  s.threads = asked.threads;
  s.gate_level = asked.gate_level;
  return s;
}

bool option_takes_word(const char* word) {
  const LongOptionSpec* long_spec = find_long_option(word);
  const OptionSpec* spec =
      word[0] == '-' && word[1] != '-' && word[1] != '\0' ? find_option(word[1]) : nullptr;
  return long_spec ? long_spec->takes_word : spec && spec->takes_word;
}

std::vector<OptionStep> scan_options(const std::vector<std::string>& words, CommandLine& asked) {
  std::vector<OptionStep> steps;
  size_t i = 0;
  while (i < words.size()) {
    OptionStep step;
    step.option = words[i];
    const std::string& option = step.option;
    bool takes_word = false;
    void (*act)(CommandLine&, OptionStep&) = nullptr;
    // The second character names the option; any further ones are ignored.
    if (option.size() < 2 || option[0] != '-') {
      step.usage = OptionStep::kNotAnOption;
    } else if (option[1] == '-') {
      const LongOptionSpec* long_spec = find_long_option(option.c_str());
      if (long_spec == nullptr) {
        step.usage = OptionStep::kUnknownOption;
      } else {
        takes_word = long_spec->takes_word;
        act = long_spec->act;
      }
    } else {
      const OptionSpec* spec = find_option(option[1]);
      if (spec == nullptr) {
        step.usage = OptionStep::kUnknownOption;
      } else {
        takes_word = spec->takes_word;
        act = spec->act;
      }
    }
    if (act != nullptr && takes_word && i + 1 >= words.size()) {
      step.usage = OptionStep::kMissingWord;
      // A file option named without its file: still the file's role, for
      // a client that words the refusal by it.
      if (option[1] != '-') {
        OptionStep probe;
        CommandLine scratch;
        act(scratch, probe);
        step.names_file = probe.names_file;
        step.role = probe.role;
      }
      act = nullptr;
    }
    if (act == nullptr) {
      step.kind = OptionStep::kUsage;
      steps.push_back(std::move(step));
      break;
    }
    if (takes_word) {
      step.has_word = true;
      step.word = words[i + 1];
      i += 2;
    } else {
      ++i;
    }
    act(asked, step);
    steps.push_back(std::move(step));
    if (steps.back().kind == OptionStep::kUsage) break;
  }
  return steps;
}

std::string usage_note(const OptionStep& step) {
  switch (step.usage) {
    case OptionStep::kNotAnOption:
      return "tarvik: not an option: '" + step.option + "'\n";
    case OptionStep::kUnknownOption:
      return "tarvik: unknown option: " + step.option + "\n";
    case OptionStep::kMissingWord:
      return "tarvik: " + step.option + " needs a value after it\n";
    case OptionStep::kEmptyName:
      return "tarvik: " + step.option + " names no file (an empty word)\n";
    case OptionStep::kNone:
      break;
  }
  return "";
}

void carry_out(const OptionStep& step, RunFiles& files) {
  switch (step.kind) {
    case OptionStep::kSet:
    case OptionStep::kSay:
      return;
    case OptionStep::kUsage:
      throw usage_failure(usage_note(step));
    case OptionStep::kRefuse:
      throw RunFailure(step.text);
    case OptionStep::kOpen:
      break;
  }
  switch (step.role) {
    case FileRole::kReference: files.reference = open_input(step.word, step.role); break;
    case FileRole::kEvaluated: files.evaluated = open_input(step.word, step.role); break;
    case FileRole::kResults: files.results = open_append(step.word, step.role); break;
    case FileRole::kVad: files.vad = open_input(step.word, step.role); break;
    case FileRole::kMask: files.mask = open_input(step.word, step.role); break;
    case FileRole::kJson: files.json = open_append(step.word, step.role); break;
    case FileRole::kFrames: break;  // written by the run, not opened by the scan
  }
}

}  // namespace tarvik
