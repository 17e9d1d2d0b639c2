/*
 * Reads option words through one table whose rows each hold an action. scan_options finds a word's
 * row with find_option_row and calls its action, which stores plain values in the CommandLine and
 * describes outside effects in an OptionStep. carry_out later turns the steps into open files or
 * thrown failures, so it must get them in the scan's order. After the scan, engine_settings copies
 * the values the engine uses and check_in_words has them checked, wording a refusal with the words
 * kept beside the values. Lengths cut to the maximum are found again from those words by
 * clamp_warnings.
 */
#include "options/option_scan.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/limits.h"
#include "engine/console_texts.h"
#include "options/option_help.h"
#include "files/warnings.h"
#include "engine/format_text.h"
#include "engine/whole_number.h"
#include "files/run_failure.h"

namespace tarvik {

namespace {

// Range of the worst-case computation length, in frames.
constexpr int32_t kMinWorstCase = 20;
constexpr int32_t kMaxWorstCase = 200;

// A file option: opens `name` for `role` and says its confirmation. An
// empty name gives the usage text where `empty_is_usage`; a file that cannot
// be opened, or a directory, gives the role's open-error message.
void file_option(OptionStep& step, FileRole role, bool empty_is_usage,
                 const char* confirmation_format) {
  // The role is set before the word is looked at, so a step refused for an empty name still says
  // which file it was for. scan_options relies on this when it runs the action with no word at
  // all, just to learn the role.
  step.names_file = true;
  step.role = role;
  if (empty_is_usage && step.word.empty()) {
    step.kind = OptionStep::kUsage;
    step.usage = OptionStep::kEmptyName;
    return;
  }
  step.kind = OptionStep::kOpen;
  step.text = format_text(confirmation_format, step.word.c_str());
}

// Reads the option `-f` or `-l`: the 16-bit value, clamped to 4096 with a
// warning (no line end, and no confirmation line then).
int16_t length_option(OptionStep& step, const char* confirmation, const char* clamp_warning) {
  // The word is cut to 16 bits before the comparison with the maximum, so the clamp acts on the
  // reduced value, not on the number as typed. 4096 itself passes unchanged, and so does zero or a
  // negative value, since only the upper end is tested here.
  const int16_t value = low_16_bits(option_to_int32(step.word.c_str()));
  step.kind = OptionStep::kSay;
  if (value > kMaxLength) {
    step.text = clamp_warning;
    return kMaxLength;
  }
  step.text = format_text(confirmation, value);
  return value;
}

// The defaults as --help and the vocabulary file give them.
std::string number_text(long long value) { return std::to_string(value); }
std::string default_band_set() { return number_text(CommandLine{}.band_set); }
std::string default_first_band() { return number_text(CommandLine{}.first_band); }
std::string default_last_band() { return number_text(CommandLine{}.last_band); }
std::string default_worst_case() { return number_text(CommandLine{}.wc_len); }
std::string default_pipe_memory() { return number_text(CommandLine{}.pipe_memory_mib); }
std::string default_threads() { return number_text(CommandLine{}.threads); }
// A frame length of 0 asks the engine for its 20 ms frame.
std::string default_frame() { return "20 ms"; }
std::string default_window() { return "the\nframe length"; }
std::string default_all_frames() { return "all frames"; }
std::string default_every_frame() { return "every frame"; }
std::string default_delay() { return "none"; }
std::string default_gate_level() { return "none"; }

const char* const kBandSetLines[] = {
    "  0: 25 bands from 100 Hz   1: 3750, 7300, 16000 Hz",
    "  2: 16000 Hz   3: 8000 Hz",
    "  4: 100, 4000, 7500, 9600, 12800, 16000 Hz",
    "  5: 100, 4000, 8000, 14000, 15000, 16000 Hz",
    nullptr,
};

// What the batch says of an option it does not take from a pair.
constexpr const char* kBatchGives = "%s is the batch's to give, not an option of a pair";

using OG = OptionGroup;
using BP = BatchPolicy;

// The letters ("any further characters are ignored": "-fx" is -f) and the
// long options (whole words), in the order --help lists them.
const OptionRow kOptionRows[] = {
    {'i', nullptr, true, "original_file", OG::kRequired, "reference signal (the stage's input)",
     nullptr, nullptr, BP::kBatchOnly, kBatchGives,
     [](CommandLine&, OptionStep& step) {
       file_option(step, FileRole::kReference, true, "\nReference file:  %s\n");
     }},
    {'o', nullptr, true, "processed_file", OG::kRequired,
     "evaluated signal (the stage's output)", nullptr, nullptr, BP::kBatchOnly, kBatchGives,
     [](CommandLine&, OptionStep& step) {
       file_option(step, FileRole::kEvaluated, true, "Evaluated file:  %s\n");
     }},
    {'t', nullptr, true, "results_file", OG::kRequired, "results text file, appended to",
     nullptr, nullptr, BP::kBatchOnly, kBatchGives,
     [](CommandLine&, OptionStep& step) {
       file_option(step, FileRole::kResults, true, "Results text file: %s\n");
     }},
    {'r', nullptr, true, "Fs", OG::kRequired, "sampling frequency: {rates} Hz", nullptr, nullptr,
     BP::kEveryPair, nullptr,
     [](CommandLine& asked, OptionStep& step) {
       // strtod stops at the first character that does not fit, so "16000Hz" reads as 16000 and a
       // word without a number as 0. No rate is refused at this point; the word is kept so that
       // check_in_words can quote it.
       const double fs = std::strtod(step.word.c_str(), nullptr);
       step.kind = OptionStep::kSay;
       step.text = format_text("Sampling frequency = %5.2f Hz\n\n", fs);
       asked.Fs = static_cast<float>(fs);
       asked.rate_word = step.word;
     }},
    {'v', nullptr, true, "VAD_file", OG::kOptional,
     "one 16-bit flag per frame, nonzero = active: the band\n"
     "energies count active frames only (default: {default})",
     default_all_frames, nullptr, BP::kEveryPair, nullptr,
     [](CommandLine&, OptionStep& step) {
       file_option(step, FileRole::kVad, true, "VAD File:  %s\n\n");
     }},
    {'s', nullptr, true, "mask_file", OG::kOptional,
     "one 16-bit value per sample: a frame is measured when the\n"
     "first value of its stretch is 1 (default: {default})",
     default_every_frame, nullptr, BP::kEveryPair, nullptr,
     [](CommandLine&, OptionStep& step) {
       // An empty name is tried like any other, and fails to open.
       file_option(step, FileRole::kMask, false, "Mask file:  %s\n\n");
     }},
    {'f', nullptr, true, "l_frame", OG::kOptional,
     "frame length, 1 to 4096 samples (default: {default})", default_frame, nullptr,
     BP::kEveryPair, nullptr,
     [](CommandLine& asked, OptionStep& step) {
       asked.l_frame = length_option(step, "Frame = %d samples\n", frozen::kFrameClamped);
       // Kept even when the length was clamped: clamp_warnings reads the word again to learn what
       // was asked for, which l_frame no longer tells.
       asked.l_frame_word = step.word;
     }},
    {'l', nullptr, true, "l_fft", OG::kOptional,
     "analysis window length, 1 to 4096 samples (default: {default}; raised when the lowest "
     "band needs it)",
     default_window, nullptr, BP::kEveryPair, nullptr,
     [](CommandLine& asked, OptionStep& step) {
       asked.l_fft = length_option(step, "FFT length = %d samples\n\n", frozen::kWindowClamped);
       asked.l_fft_word = step.word;
     }},
    {'k', nullptr, true, "band_set", OG::kOptional, "critical band set, 0 to 5 (default: {default})",
     default_band_set, kBandSetLines, BP::kEveryPair, nullptr,
     [](CommandLine& asked, OptionStep& step) {
       // Refused as soon as it is met, before the options after it.
       Settings set;
       // Only the band set is placed in these otherwise default settings, so values read earlier,
       // such as the rate or the lengths, play no part in this check.
       set.band_set = option_to_int32(step.word.c_str());
       try {
         check_in_words(set, asked, step.word.c_str());
       } catch (const RunFailure& refusal) {
         // The exception becomes a step, so the refusal takes its place in order behind the steps
         // already met. The return leaves band_set and its word as they were.
         step.kind = OptionStep::kRefuse;
         step.text = refusal.console_text();
         return;
       }
       asked.band_set = set.band_set;
       asked.band_set_word = step.word;
     }},
    {'b', nullptr, true, "first_band", OG::kOptional,
     "first band of the spectral scans, 0 to 25 (default: {default})", default_first_band,
     nullptr, BP::kEveryPair, nullptr,
     [](CommandLine& asked, OptionStep& step) {
       // No clamp and no confirmation here: the step keeps its kind kSet, and a band outside the
       // range is left for check_in_words, which quotes the word kept below.
       asked.first_band = low_16_bits(option_to_int32(step.word.c_str()));
       asked.first_band_word = step.word;
     }},
    {'c', nullptr, true, "last_band", OG::kOptional,
     "last band of the log spectral distortion, -32768 to\n32767 (default: {default})",
     default_last_band, nullptr, BP::kEveryPair, nullptr,
     [](CommandLine& asked, OptionStep& step) {
       asked.last_band = low_16_bits(option_to_int32(step.word.c_str()));
     }},
    {'w', nullptr, true, "wc_len", OG::kOptional,
     "worst-case computation length, 20 to 200 frames; changes\nno figure (default: {default})",
     default_worst_case, nullptr, BP::kEveryPair, nullptr,
     [](CommandLine& asked, OptionStep& step) {
       // Compared as the full 32-bit value, unlike -f and -l. "500" becomes 200 and "abc", read as
       // 0, becomes 20, each with a message; 20 and 200 themselves are kept silently. Wrap-around
       // comes first, so "4294967396" reads as 100 and is kept.
       const int32_t length = option_to_int32(step.word.c_str());
       if (length > kMaxWorstCase) {
         asked.wc_len = kMaxWorstCase;
         step.kind = OptionStep::kSay;
         step.text = format_text(frozen::kWorstCaseMaximum, kMaxWorstCase);
       } else if (length < kMinWorstCase) {
         asked.wc_len = kMinWorstCase;
         step.kind = OptionStep::kSay;
         step.text = format_text(frozen::kWorstCaseMinimum, kMinWorstCase);
       } else {
         asked.wc_len = length;
       }
     }},
    {'m', nullptr, false, nullptr, OG::kOptional,
     "write the condensed line (segmental SNR and two log\n"
     "spectral distortions) instead of the band report",
     nullptr, nullptr, BP::kEveryPair, nullptr,
     [](CommandLine& asked, OptionStep&) { asked.condensed_line = true; }},
    {'\0', "json", true, "FILE", OG::kOptional,
     "also append one JSON Lines record of the run to FILE", nullptr, nullptr, BP::kBatchOnly,
     kBatchGives,
     [](CommandLine&, OptionStep& step) {
       file_option(step, FileRole::kJson, true, "JSON record file: %s\n");
     }},
    {'\0', "quiet", false, nullptr, OG::kOptional, "leave out the progress line", nullptr,
     nullptr, BP::kBatchOnly, kBatchGives,
     [](CommandLine& asked, OptionStep&) { asked.quiet = true; }},
    // A whole number of MiB, 1 to 2^20 (1 TiB).
    {'\0', "pipe-memory", true, "MIB", OG::kOptional,
     "bound on an audio file through a pipe that is held in\n"
     "memory to be decoded (FLAC, Ogg, ...), 1 to 1048576 MiB\n(default: {default})",
     default_pipe_memory, nullptr, BP::kEveryPair, nullptr,
     [](CommandLine& asked, OptionStep& step) {
       int64_t mib = 0;
       // The upper limit goes to the reader as an argument, and the lower one is tested here,
       // which is what refuses 0. The local variable leaves the earlier bound in place on a
       // refusal.
       if (!read_whole_number(step.word, true, int64_t{1} << 20, mib) || mib < 1) {
         step.kind = OptionStep::kRefuse;
         step.text = "Invalid pipe memory bound: --pipe-memory " + step.word +
                     " (a whole number of MiB, 1 to 1048576)\n";
         return;
       }
       asked.pipe_memory_mib = mib;
     }},
    // A new option, so its word is read strictly: decimal digits and nothing
    // else (not even a sign), or it is refused as out of range when the
    // engine checks it. Nothing is printed, so that every count gives the
    // same console output.
    {'\0', "threads", true, "N", OG::kOptional,
     "analyse the frames on N threads, 1 to 256; every N gives\nthe same figures "
     "(default: {default})",
     default_threads, nullptr, BP::kRefused,
     "%s is not a batch option: the batch's threads are -j",
     [](CommandLine& asked, OptionStep& step) {
       int64_t count = 0;
       // The limit of 1000000 is wider than the 256 the help names, so a count such as 300 is
       // stored as it is and left to the engine's check. -1 stands for a word that could not be
       // read and is refused the same way.
       asked.threads =
           read_whole_number(step.word, false, 1000000, count) ? static_cast<int32_t>(count) : -1;
       asked.threads_word = step.word;
     }},
    {'\0', "delay", true, "N|auto", OG::kOptional,
     "drop the first N samples of the evaluated signal (N > 0)\n"
     "or -N of the reference (N < 0) before the run; auto\n"
     "drops what the delay estimate finds (default: {default}, and\n"
     "a warning on standard error when the signals are not\naligned)",
     default_delay, nullptr, BP::kEveryPair, nullptr,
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
    {'\0', "frames", true, "FILE", OG::kOptional, "also write one CSV row per frame read to FILE",
     nullptr, nullptr, BP::kRefused, "%s writes one trace per run: not a batch option",
     [](CommandLine& asked, OptionStep& step) {
       // file_option is not used, because the trace is not a file for carry_out to open: the name
       // goes into the CommandLine and names_file stays false.
       if (step.word.empty()) {
         step.kind = OptionStep::kUsage;
         step.usage = OptionStep::kEmptyName;
         return;
       }
       asked.frames_name = step.word;
       step.kind = OptionStep::kSay;
       step.text = "Frame trace file: " + step.word + "\n";
     }},
    // A level in dB: a decimal number, -200 to 200.
    {'\0', "gate-level", true, "DB", OG::kOptional,
     "leave out the frames whose reference level is below DB\n"
     "dB, as a mask value of 0 would; 0 leaves out digital\n"
     "silence (default: {default})",
     default_gate_level, nullptr, BP::kEveryPair, nullptr,
     [](CommandLine& asked, OptionStep& step) {
       const char* word = step.word.c_str();
       char* end = nullptr;
       const double level = std::strtod(word, &end);
       // strtod takes more than a plain decimal number, so the character list narrows it: "1e2",
       // "0x10", "inf" and a word with leading white space are refused. The test of *end refuses
       // trailing text, as in "1.2.3", and isfinite a run of digits too long for a double. An
       // empty or digitless word leaves end at the start.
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
    {'\0', "help", false, nullptr, OG::kOptional, "print this text and exit", nullptr, nullptr,
     BP::kBatchOnly, kBatchGives, [](CommandLine&, OptionStep&) {}},
    {'\0', "version", false, nullptr, OG::kOptional, "print the version and exit", nullptr,
     nullptr, BP::kBatchOnly, kBatchGives, [](CommandLine&, OptionStep&) {}},
};

}  // namespace

int32_t option_to_int32(const char* word) {
  // isspace is undefined for negative values other than EOF, which a plain char above 127 can
  // give, so the bytes are read as unsigned.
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
    // "4294967297", which is 2^32 + 1, ends as 1, and "2147483648" becomes the lowest int32_t in
    // the final cast.
    value = value * 10u + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  // Negating in unsigned arithmetic avoids signed overflow: "-5" becomes 4294967291, which the
  // cast turns into -5.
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
                             rates_text() + " Hz\n");
      case Setting::kFrameLength:
        throw RunFailure(error.text_with_value(asked.l_frame_word) + "\n", true);
      case Setting::kWindowLength:
        throw RunFailure(error.text_with_value(asked.l_fft_word) + "\n", true);
      case Setting::kBandSet:
        // While -k is being scanned, band_set_word still holds the word of an earlier -k, or
        // nothing, so the caller passes the word being read; with nullptr the stored one is used.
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

std::vector<RunWarning> clamp_warnings(const CommandLine& asked) {
  std::vector<RunWarning> out;
  const struct {
    const char* option;
    const std::string& word;
  } lengths[] = {{"-f", asked.l_frame_word}, {"-l", asked.l_fft_word}};
  for (const auto& length : lengths) {
    // An empty word means the option was not given, or was given as an empty word; that reads as
    // 0, so there is nothing to clamp either way.
    if (length.word.empty()) continue;
    // This must stay the same reading as in length_option, or the warnings and the clamp would
    // disagree. "5000" gives a warning that carries 5000, while "4096" gives none. Of a repeated
    // option only the last word is seen.
    const int16_t value = low_16_bits(option_to_int32(length.word.c_str()));
    if (value > kMaxLength) out.push_back(length_clamped_warning(length.option, value));
  }
  return out;
}

// Values the user did not give go through as they stand: a rate of -1, lengths of 0, a gate level
// of minus infinity. The worst-case length, the pipe bound and the output choices are not passed
// on here.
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

OptionRows option_rows() {
  return {kOptionRows, sizeof kOptionRows / sizeof kOptionRows[0]};
}

const OptionRow* find_option_row(const std::string& word) {
  // A lone "-" and an empty word are no options, and the length test also makes word[1] below a
  // real character.
  if (word.size() < 2 || word[0] != '-') return nullptr;
  for (const OptionRow& row : option_rows()) {
    // The second character names a letter option; any further ones are
    // ignored. A long option is the whole word.
    if (word[1] == '-' ? row.long_name != nullptr && word.compare(2, std::string::npos,
                                                                  row.long_name) == 0
                       : row.letter != '\0' && row.letter == word[1]) {
      return &row;
    }
  }
  return nullptr;
}

std::string option_name(const OptionRow& row) {
  // The braces build a string of two characters; parentheses would be read as a count and a
  // character, giving 45 copies of the letter in ASCII.
  return row.long_name != nullptr ? std::string("--") + row.long_name
                                  : std::string{'-', row.letter};
}

bool option_takes_word(const char* word) {
  // The word must not be null, because a std::string is made from it. An unknown option gives
  // false, the same as a flag like -m.
  const OptionRow* row = find_option_row(word);
  return row != nullptr && row->takes_word;
}

std::vector<OptionStep> scan_options(const std::vector<std::string>& words, CommandLine& asked) {
  std::vector<OptionStep> steps;
  size_t i = 0;
  while (i < words.size()) {
    OptionStep step;
    step.option = words[i];
    const std::string& option = step.option;
    bool takes_word = false;
    // Stays null for a word that is no option or an unknown one, and is set back to null when the
    // value is missing, so that one test below ends the scan for all three.
    void (*act)(CommandLine&, OptionStep&) = nullptr;
    if (option.size() < 2 || option[0] != '-') {
      step.usage = OptionStep::kNotAnOption;
    } else if (const OptionRow* row = find_option_row(option)) {
      takes_word = row->takes_word;
      act = row->act;
    } else {
      step.usage = OptionStep::kUnknownOption;
    }
    // Only the end of the list counts as a missing value. The next word is taken whatever it looks
    // like, so in "-i -o out" the file name of -i is "-o", and "out" then ends the scan as no
    // option.
    if (act != nullptr && takes_word && i + 1 >= words.size()) {
      step.usage = OptionStep::kMissingWord;
      // A file option named without its file: still the file's role, for
      // a client that words the refusal by it.
      if (option[1] != '-') {
        OptionStep probe;
        CommandLine scratch;
        // The action runs on throwaway objects, so no value reaches asked and no confirmation or
        // refusal reaches the step; only the role is taken over.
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
    // The action reads step.word, so the word must be filled in before this call. Values land on
    // top of those from earlier options.
    act(asked, step);
    steps.push_back(std::move(step));
    // The step has been moved from by now, so its kind is read from the stored one. An empty file
    // name is what brings kUsage here.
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

// Steps of a repeated file option each open their file, and the later one takes the slot in files.
// The step's text is not printed here; that is left to the caller.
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
