/*
 * Measures one pair of the batch and turns the outcome, good or bad, into texts for the caller to
 * write. Control enters at run_pair, which hands the pair to measure: that opens the inputs,
 * settles the rate, builds the engine, feeds it the pre-roll and then frame after frame, and
 * formats its results as a JSON record and, where the batch has a results file, a report. A
 * PairFailure or Error on the way becomes a failure record with the same opening fields. The batch
 * context is only read here.
 */
#include "batch/pair_run.h"

#include <array>
#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <vector>

#include "batch/record_file.h"
#include "batch/signal_input.h"
#include "report/json_record.h"
#include "report/results_file.h"
#include "tarvik/tarvik.h"

namespace tarvik {
namespace batch {

namespace {

// Exact comparison works because these four whole numbers are held exactly in a float; a word that
// strtod cannot read gives 0 and is refused too.
bool accepted_sampling_frequency(float fs) {
  return fs == 8000.0f || fs == 16000.0f || fs == 32000.0f || fs == 48000.0f;
}

// The record's first fields: the pair's name in the batch.
std::string record_head(const Pair& pair) {
  // The object is left open, without its closing brace: the caller adds a comma, further members
  // and the brace.
  std::string head = "{\"condition\":" + json_string(pair.condition) +
                     ",\"utterance\":" + json_string(pair.utterance) + ",\"label\":";
  // A pair without a label gets a bare null, which keeps it distinct from one whose label is an
  // empty text.
  head += pair.has_label ? json_string(pair.label) : "null";
  return head;
}

// Describes an input for the record. One that was not opened keeps the defaults of RecordInput;
// format and sample count are filled in for the two signals only, not for VAD and mask files.
RecordInput record_input(const InputFile& file, bool signal) {
  RecordInput input;
  if (!file.is_open()) return input;
  input.given = true;
  input.name = file.name();
  input.bytes = file.bytes();
  if (signal) {
    input.format = file.format();
    input.samples = file.samples();
  }
  return input;
}

// Refuses an input that is one of the batch's output files.
void check_not_output(const InputFile& input, const char* option, const BatchContext& context) {
  if (!input.is_open() || input.bytes() < 0) return;
  // Device and inode together identify a file, so a second path or a link to the output is caught
  // where comparing names would miss it.
  if (input.device() == context.results_device && input.inode() == context.results_inode) {
    throw PairFailure("The results text file is an input: -t " + context.results_name +
                      " is the same file as " + option + " " + input.name() + " !!");
  }
  if (input.device() == context.records_device && input.inode() == context.records_inode) {
    throw PairFailure("The JSON record file is an input: --json " + context.records_name +
                      " is the same file as " + option + " " + input.name() + " !!");
  }
}

// Why a pair's figures are no measurements, or nullptr.
const char* nothing_measured(const Results& results, bool band_report, bool vad_given) {
  // The order matters: with no frame read, none was measured either, and the later test would
  // wrongly put the blame on the mask.
  if (results.frames_read == 0) return "the inputs hold no whole frame after the pre-roll";
  if (results.frames_measured == 0) return "the mask file masks every frame";
  // Only the band report is refused here; a condensed run with no active frame still passes.
  if (band_report && vad_given && results.frames_active == 0) {
    return "the VAD file marks every measured frame inactive";
  }
  return nullptr;
}

// The word of the rate: the row's (an -r in its options, else its rate
// column), else the header's of an audio signal, else the batch's -r.
std::string rate_word_of(const Pair& pair, const InputFile& reference, const InputFile& evaluated,
                         const BatchContext& context) {
  if (!pair.options.rate_word.empty()) return pair.options.rate_word;
  if (!pair.rate_word.empty()) return pair.rate_word;
  // A header rate of 0 or less means there is none to use. With a headerless reference, an
  // evaluated header of 16000 and a batch -r of 8000, the word is "16000".
  if (reference.header_rate() > 0) return std::to_string(reference.header_rate());
  if (evaluated.header_rate() > 0) return std::to_string(evaluated.header_rate());
  if (!context.default_rate_word.empty()) return context.default_rate_word;
  throw PairFailure("no sampling frequency for the headerless signals " + reference.name() +
                    " and " + evaluated.name() + ": give the plan's rate column or -r");
}

// Does the whole measurement and returns only on success; every refusal leaves as an exception, so
// the order of the steps decides which reason is recorded when several apply.
PairOutcome measure(const Pair& pair, const BatchContext& context) {
  const PairOptions& o = pair.options;
  InputFile reference, evaluated;
  std::unique_ptr<InputFile> vad_file, mask_file;
  reference.open(pair.reference, "reference input", true);
  evaluated.open(pair.evaluated, "evaluated input", true);
  // The scan's own order: each file is opened, and a band set refused, as
  // it is met; of a repeated -v or -s the last one is kept.
  for (const PairOptions::Step& step : o.steps) {
    if (step.letter == 'k') throw PairFailure("Invalid Set Chosen: " + step.word);
    std::unique_ptr<InputFile>& file = step.letter == 'v' ? vad_file : mask_file;
    // A repeated option replaces the earlier file, but that one was already opened, so its failure
    // to open still ends the pair.
    file = std::make_unique<InputFile>();
    file->open(step.word, step.letter == 'v' ? "VAD input" : "mask input", false);
  }
  // Stands in for an absent VAD or mask file: it is never opened, so the is_open tests below skip
  // it.
  InputFile none;
  InputFile& vad = vad_file ? *vad_file : none;
  InputFile& mask = mask_file ? *mask_file : none;

  const std::string rate_word = rate_word_of(pair, reference, evaluated, context);
  const float fs = static_cast<float>(std::strtod(rate_word.c_str(), nullptr));
  if (!accepted_sampling_frequency(fs)) throw PairFailure("Incorrect sampling frequency specified.");
  // Only negative lengths are refused here. Zero goes on to the engine, and the reading below
  // takes its lengths from the engine's setup, not from the options.
  if (o.frame_length < 0) {
    throw PairFailure("Invalid frame length: -f " + o.frame_length_word +
                      " (the frame length must be 1 to 4096 samples)");
  }
  if (o.window_length < 0) {
    throw PairFailure("Invalid FFT length: -l " + o.window_length_word +
                      " (the FFT length must be 1 to 4096 samples)");
  }
  if (o.first_band < 0 || o.first_band > kBandLimit) {
    throw PairFailure("Invalid first band: -b " + o.first_band_word +
                      " (the first band must be 0 to 25)");
  }
  // Done before any sample is read.
  check_not_output(reference, "-i", context);
  check_not_output(evaluated, "-o", context);
  check_not_output(vad, "-v", context);
  check_not_output(mask, "-s", context);

  Settings settings;
  settings.sampling_frequency = static_cast<double>(fs);
  settings.frame_length = o.frame_length;
  settings.window_length = o.window_length;
  settings.band_set = o.band_set;
  settings.first_band = o.first_band;
  settings.last_band = o.last_band;
  // All figures are asked for whether the report is condensed or not.
  settings.figures = kAllFigures;
  std::unique_ptr<Engine> engine;
  try {
    engine = std::make_unique<Engine>(settings);
  } catch (const Error& error) {
    throw PairFailure(error.what());
  }
  reference.check_audio(settings.sampling_frequency);
  evaluated.check_audio(settings.sampling_frequency);

  const Setup& setup = engine->setup();
  // Each read below fills at most one pre-roll or one frame, so neither length may exceed
  // kLengthLimit.
  std::array<int16_t, kLengthLimit> ref_pcm;
  std::array<int16_t, kLengthLimit> eval_pcm;
  // The pre-roll is taken from both signals before the first frame, and a short one fails the
  // pair. Nothing is skipped in the VAD and mask files, whose first values therefore belong to the
  // first frame after it.
  if (setup.preroll_length > 0) {
    if (reference.read(ref_pcm.data(), setup.preroll_length) < setup.preroll_length) {
      throw PairFailure(
          "Warning: execution terminated caused by missing data in the original signal file!");
    }
    if (evaluated.read(eval_pcm.data(), setup.preroll_length) < setup.preroll_length) {
      throw PairFailure(
          "Warning: execution terminated caused by missing data in the processed signal file!");
    }
    engine->add_preroll(ref_pcm.data(), eval_pcm.data());
  }
  const int l_frame = setup.frame_length;
  std::array<int16_t, kLengthLimit> mask_values;
  for (;;) {
    // The shorter signal ends the run without an error, and an incomplete last frame is dropped:
    // 1000 samples after the pre-roll in frames of 256 give 3 frames, with 232 samples left out.
    if (evaluated.read(eval_pcm.data(), l_frame) < l_frame) break;
    if (reference.read(ref_pcm.data(), l_frame) < l_frame) break;
    FrameGates gates;
    if (vad.is_open()) {
      int16_t flag = 0;
      // The VAD file holds one value per frame, not per sample; running out before the signals do
      // fails the pair.
      if (vad.read(&flag, 1) < 1) {
        throw PairFailure("Warning: execution terminated caused by missing data in the VAD file:");
      }
      gates.active = flag != 0;
    }
    if (mask.is_open()) {
      if (mask.read(mask_values.data(), l_frame) < l_frame) {
        throw PairFailure(
            "Warning: execution terminated caused by missing data in the mask file:\n"
            "         the mask file must have the same length as the Noise suppressed output!");
      }
      // A whole frame of mask values is read to keep the file in step with the signals, but the
      // first alone decides, and only the value 1 lets the frame be measured.
      gates.measured = mask_values[0] == 1;
    }
    engine->add_frame(ref_pcm.data(), eval_pcm.data(), gates);
  }

  const Results results = engine->results();
  if (const char* why = nothing_measured(results, !o.condensed, vad.is_open())) {
    char text[64];
    std::snprintf(text, sizeof text, "no frame was measured (%" PRId64 " frames read): ",
                  results.frames_read);
    throw PairFailure(text + std::string(why));
  }

  // The equivalent tarvik command line, which the band report echoes.
  std::vector<std::string> words = {"tarvik", "-i", pair.reference, "-o", pair.evaluated};
  if (!context.results_name.empty()) {
    words.push_back("-t");
    words.push_back(context.results_name);
  }
  words.push_back("-r");
  words.push_back(rate_word);
  for (const std::string& word : o.words) words.push_back(word);

  RunRecord run;
  run.command_line = words;
  run.condensed = o.condensed;
  run.reference = record_input(reference, true);
  run.evaluated = record_input(evaluated, true);
  run.vad = record_input(vad, false);
  run.mask = record_input(mask, false);
  run.worst_case_length = o.worst_case_length;

  PairOutcome outcome;
  const std::string record = format_run_record(run, setup, results);
  // Joins two objects into one: substr(1) drops the opening brace of the run's record, whose
  // members then follow the pair's. This relies on that record starting with its brace.
  outcome.record = record_head(pair) + "," + record.substr(1);
  if (!context.results_name.empty()) {
    outcome.report = o.condensed ? format_condensed_line(results)
                                 : format_band_report(words, vad.is_open(), results);
  }
  // The cast comes first so that the product is formed in floating point: 500 frames of 256
  // samples at 16000 Hz are 8 seconds.
  outcome.audio_seconds = static_cast<double>(results.frames_read) * l_frame / setup.sampling_frequency;
  return outcome;
}

// A message without its closing blanks and line ends.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string failure_record(const Pair& pair, const std::string& reason) {
  return record_head(pair) + ",\"error\":" + json_string(trimmed(reason)) + "}\n";
}

// Turns the two expected kinds of failure into a record, so one bad pair need not stop the batch;
// other exceptions, such as std::bad_alloc, pass through.
PairOutcome run_pair(const Pair& pair, const BatchContext& context) {
  PairOutcome outcome;
  try {
    // A failure already noted in the pair takes the same path as one met while measuring, before
    // any file is opened.
    if (!pair.failure.empty()) throw PairFailure(pair.failure);
    return measure(pair, context);
  } catch (const PairFailure& failure) {
    outcome.record = failure_record(pair, failure.what());
  } catch (const Error& error) {
    outcome.record = failure_record(pair, error.what());
  }
  // Reached only from the handlers, since success returns inside the try; the report and the
  // seconds of audio keep their defaults.
  outcome.failed = true;
  return outcome;
}

}  // namespace batch
}  // namespace tarvik
