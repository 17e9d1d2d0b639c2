#include "batch/pair_job.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "batch/record_file.h"
#include "files/pair_run.h"
#include "files/run_failure.h"
#include "files/run_files.h"
#include "files/sample_reader.h"
#include "options/option_help.h"
#include "options/option_scan.h"
#include "tarvik/tarvik.h"

namespace tarvik {
namespace batch {

namespace {

// The design's factors of the pair, as the record's member after the
// label; nothing when the batch names none.
std::string factors_field(const Pair& pair) {
  if (!pair.has_factors) return std::string();
  std::string field = ",\"factors\":{";
  for (size_t i = 0; i < pair.factors.size(); ++i) {
    if (i > 0) field += ',';
    field += json_string(pair.factors[i].first) + ':' + json_string(pair.factors[i].second);
  }
  return field + '}';
}

// The pair's name in the batch: the record's first members.
std::string record_fields(const Pair& pair) {
  return "\"condition\":" + json_string(pair.condition) +
         ",\"utterance\":" + json_string(pair.utterance) +
         ",\"label\":" + (pair.has_label ? json_string(pair.label) : std::string("null")) +
         factors_field(pair);
}

// The rate of a pair and where it came from.
struct PairRate {
  std::string word;
  // Empty for an -r (the row's, its rate column or the batch's); else the
  // header's, as "the reference's 16000 Hz".
  std::string origin;
  // The words of a refusal of the rate: "the reference u01.wav's header
  // gives 44100 Hz".
  std::string refused;
};

// The word of the rate: the row's (an -r in its options, else its rate
// column), else the header's of an audio signal, else the batch's -r.
PairRate rate_of(const Pair& pair, const RunFiles& files, const BatchContext& context) {
  if (!pair.options.asked.rate_word.empty()) {
    const std::string& word = pair.options.asked.rate_word;
    return {word, "", "the row's -r " + word};
  }
  if (!pair.rate_word.empty()) {
    // The equivalent command line's -r.
    return {pair.rate_word, "", "the plan's rate column gives " + pair.rate_word};
  }
  if (const int rate = audio_header_rate(files.reference)) {
    const std::string word = std::to_string(rate);
    return {word, "the reference's " + word + " Hz",
            "the reference " + pair.reference + "'s header gives " + word + " Hz"};
  }
  if (const int rate = audio_header_rate(files.evaluated)) {
    const std::string word = std::to_string(rate);
    return {word, "the evaluated signal's " + word + " Hz",
            "the evaluated " + pair.evaluated + "'s header gives " + word + " Hz"};
  }
  if (!context.default_rate_word.empty()) {
    return {context.default_rate_word, "", "-r " + context.default_rate_word};
  }
  throw RunFailure("no sampling frequency for the headerless signals " + pair.reference +
                   " and " + pair.evaluated + ": give the plan's rate column or -r");
}

// Opens the pair's files in the order of the equivalent tarvik command
// line's scan (-i, -o, -t, then the options: each file opened, and a band
// set refused, as it is met; of a repeated -v or -s the last one is kept),
// and the record file.
RunFiles open_pair_files(const Pair& pair, const BatchContext& context) {
  RunFiles files;
  files.reference = open_input(pair.reference, FileRole::kReference);
  files.evaluated = open_input(pair.evaluated, FileRole::kEvaluated);
  if (!context.results_name.empty()) {
    files.results = open_append(context.results_name, FileRole::kResults);
  }
  for (const OptionStep& step : pair.options.steps) carry_out(step, files);
  files.json = open_append(context.records_name, FileRole::kJson);
  return files;
}

// The batch's part in a pair's run: no figures where no frame was
// measured, and the append through the batch's writer.
class PairListener : public RunListener {
 public:
  PairListener(RecordWriter& writer, bool band_report, bool vad_given)
      : writer_(writer), band_report_(band_report), vad_given_(vad_given) {}

  void results_ready(const Setup& setup, const Results& results) override {
    const std::string nothing = nothing_measured(results, band_report_, vad_given_);
    if (!nothing.empty()) throw RunFailure(nothing);
    audio_seconds_ =
        static_cast<double>(results.frames_read) * setup.frame_length / setup.sampling_frequency;
  }

  void append(AppendFile& results, const std::string& report, AppendFile& record_file,
              const std::string& record) override {
    written_ = writer_.append_pair(results, report, record_file, record, audio_seconds_);
  }

  bool written() const { return written_; }

 private:
  RecordWriter& writer_;
  bool band_report_;
  bool vad_given_;
  double audio_seconds_ = 0;
  bool written_ = false;
};

// A message without its closing blanks and line ends.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A message on one line: its inner line ends as blanks.
std::string one_line(std::string text) {
  text = trimmed(std::move(text));
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

std::string pair_rate_word(const Pair& pair, const RunFiles& files, const BatchContext& context) {
  return rate_of(pair, files, context).word;
}

bool rate_from_headers(const Pair& pair) {
  return pair.options.asked.rate_word.empty() && pair.rate_word.empty();
}

std::vector<std::string> pair_command_line(const Pair& pair, const BatchContext& context,
                                           const std::string& rate_word) {
  std::vector<std::string> words = {"tarvik", "-i", pair.reference, "-o", pair.evaluated};
  if (!context.results_name.empty()) {
    words.push_back("-t");
    words.push_back(context.results_name);
  }
  words.push_back("-r");
  words.push_back(rate_word);
  words.insert(words.end(), pair.options.words.begin(), pair.options.words.end());
  return words;
}

std::string failure_record(const Pair& pair, const std::string& reason) {
  return "{" + record_fields(pair) + ",\"error\":" + json_string(trimmed(reason)) + "}\n";
}

bool run_pair_job(const Pair& pair, const BatchContext& context, RecordWriter& writer,
                  DelayWorkspace& workspace) {
  std::string reason;
  try {
    if (!pair.failure.empty()) throw RunFailure(pair.failure);
    const CommandLine& o = pair.options.asked;
    RunFiles files = open_pair_files(pair, context);

    const PairRate rate = rate_of(pair, files, context);
    const std::string& rate_word = rate.word;
    PairRun run;
    CommandLine asked = o;
    asked.Fs = static_cast<float>(std::strtod(rate_word.c_str(), nullptr));
    run.settings = engine_settings(asked);
    run.settings.figures = kAllFigures;
    run.rate_origin = rate.origin;
    // Refused in tarvik's words; the defaults are the engine's to put in.
    Settings checked = run.settings;
    try {
      check_in_words(checked, o, nullptr);
    } catch (RunFailure& failure) {
      bool rate_refused = false;
      try {
        check_settings(run.settings);
      } catch (const Error& error) {
        rate_refused = error.setting() == Setting::kSamplingFrequency;
      }
      if (rate_refused) {
        failure.with_reason(rate.refused + "; the sampling frequency must be " +
                            rates_text() + " Hz");
      }
      throw;
    }
    run.condensed_line = o.condensed_line;
    run.worst_case_length = o.wc_len;
    run.pipe_memory_bytes = o.pipe_memory_mib << 20;
    run.delay = o.delay;
    run.delay_workspace = &workspace;
    run.told_before = clamp_warnings(o);
    run.words = pair_command_line(pair, context, rate_word);
    run.record_fields = record_fields(pair);

    PairListener listener(writer, !o.condensed_line, static_cast<bool>(files.vad));
    const PairOutcome outcome = tarvik::run_pair(files, run, listener);
    if (listener.written() && context.tally != nullptr) {
      context.tally->measured(pair, outcome.warnings);
    }
    return listener.written();
  } catch (const RunFailure& failure) {
    reason = trimmed(failure.console_text());
    if (!failure.reason().empty()) reason += " (" + failure.reason() + ")";
  } catch (const Error& error) {
    reason = error.what();
  }
  const bool written = writer.append_failure(failure_record(pair, reason));
  if (written && context.tally != nullptr) context.tally->failed(pair, one_line(reason));
  return written;
}

}  // namespace batch
}  // namespace tarvik
