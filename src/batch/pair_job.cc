#include "batch/pair_job.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "batch/record_file.h"
#include "files/pair_run.h"
#include "files/run_failure.h"
#include "files/run_files.h"
#include "tarvik/tarvik.h"

namespace tarvik {
namespace batch {

namespace {

// The pair's name in the batch: the record's first members.
std::string record_fields(const Pair& pair) {
  return "\"condition\":" + json_string(pair.condition) +
         ",\"utterance\":" + json_string(pair.utterance) +
         ",\"label\":" + (pair.has_label ? json_string(pair.label) : std::string("null"));
}

// The sampling frequency in an audio file's header, or 0 for a file that
// does not start with the signature of a container (headerless PCM). The
// reader made later decides what the file is and refuses what it cannot
// use; this only tells which rate to ask it for.
int header_rate(const NamedFile& file) {
  struct stat info;
  if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  static const char* const kSignatures[] = {"RIFF", "RIFX", "RF64", "FORM", "fLaC",
                                            "OggS", ".snd", "dns.", "caff"};
  char head[4];
  if (pread(fileno(file.get()), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    return 0;
  }
  bool audio = false;
  for (const char* signature : kSignatures) audio = audio || std::memcmp(head, signature, 4) == 0;
  if (!audio) return 0;
  SF_INFO sf_info;
  std::memset(&sf_info, 0, sizeof sf_info);
  SNDFILE* sound = sf_open(file.name.c_str(), SFM_READ, &sf_info);
  if (sound == nullptr) return 0;
  sf_close(sound);
  return sf_info.samplerate;
}

// The word of the rate: the row's (an -r in its options, else its rate
// column), else the header's of an audio signal, else the batch's -r.
std::string rate_word_of(const Pair& pair, const RunFiles& files, const BatchContext& context) {
  if (!pair.options.rate_word.empty()) return pair.options.rate_word;
  if (!pair.rate_word.empty()) return pair.rate_word;
  if (const int rate = header_rate(files.reference)) return std::to_string(rate);
  if (const int rate = header_rate(files.evaluated)) return std::to_string(rate);
  if (!context.default_rate_word.empty()) return context.default_rate_word;
  throw RunFailure("no sampling frequency for the headerless signals " + pair.reference +
                   " and " + pair.evaluated + ": give the plan's rate column or -r");
}

// The engine's refusal of a setting, worded with the pair's own word for
// the value, as tarvik words it.
[[noreturn]] void refuse_setting(const Error& error, const PairOptions& o) {
  switch (error.setting()) {
    case Setting::kFrameLength: throw RunFailure(error.text_with_value(o.frame_length_word));
    case Setting::kWindowLength: throw RunFailure(error.text_with_value(o.window_length_word));
    case Setting::kFirstBand: throw RunFailure(error.text_with_value(o.first_band_word));
    default: throw RunFailure(error.what());
  }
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
  for (const PairOptions::Step& step : pair.options.steps) {
    if (step.letter == 'k') {
      Settings band_set;
      band_set.band_set = option_to_int32(step.word.c_str());
      try {
        check_settings(band_set);
      } catch (const Error& error) {
        throw RunFailure(error.text_with_value(step.word));
      }
    } else if (step.letter == 'v') {
      files.vad = open_input(step.word, FileRole::kVad);
    } else {
      files.mask = open_input(step.word, FileRole::kMask);
    }
  }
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

}  // namespace

std::string failure_record(const Pair& pair, const std::string& reason) {
  return "{" + record_fields(pair) + ",\"error\":" + json_string(trimmed(reason)) + "}\n";
}

bool run_pair_job(const Pair& pair, const BatchContext& context, RecordWriter& writer) {
  std::string reason;
  try {
    if (!pair.failure.empty()) throw RunFailure(pair.failure);
    const PairOptions& o = pair.options;
    RunFiles files = open_pair_files(pair, context);

    const std::string rate_word = rate_word_of(pair, files, context);
    PairRun run;
    run.settings.sampling_frequency =
        static_cast<double>(static_cast<float>(std::strtod(rate_word.c_str(), nullptr)));
    run.settings.frame_length = o.frame_length;
    run.settings.window_length = o.window_length;
    run.settings.band_set = o.band_set;
    run.settings.first_band = o.first_band;
    run.settings.last_band = o.last_band;
    run.settings.figures = kAllFigures;
    try {
      check_settings(run.settings);
    } catch (const Error& error) {
      refuse_setting(error, o);
    }
    run.condensed_line = o.condensed;
    run.worst_case_length = o.worst_case_length;
    // The equivalent tarvik command line: the band report's echo and the
    // record's command_line.
    run.words = {"tarvik", "-i", pair.reference, "-o", pair.evaluated};
    if (!context.results_name.empty()) {
      run.words.push_back("-t");
      run.words.push_back(context.results_name);
    }
    run.words.push_back("-r");
    run.words.push_back(rate_word);
    run.words.insert(run.words.end(), o.words.begin(), o.words.end());
    run.record_fields = record_fields(pair);

    PairListener listener(writer, !o.condensed, static_cast<bool>(files.vad));
    tarvik::run_pair(files, run, listener);
    return listener.written();
  } catch (const RunFailure& failure) {
    reason = failure.console_text();
  } catch (const Error& error) {
    reason = error.what();
  }
  return writer.append_failure(failure_record(pair, reason));
}

}  // namespace batch
}  // namespace tarvik
