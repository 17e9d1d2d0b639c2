/*
 * Gathers the command line, the layout and up to four input files into one RunRecord and passes it
 * on, with the set-up and results, to be formatted. Signal entries extend the entry used for side
 * files with a format and a sample count.
 */
#include "run/run_record.h"

#include <sys/stat.h>

#include "report/json_record.h"
#include "run/audio_input.h"

namespace tarvik {

namespace {

RecordInput side_input(const NamedFile& file) {
  RecordInput input;
  if (!file) return input;
  input.given = true;
  input.name = file.name;
  struct stat info;
  // Only a regular file's size is recorded; for a pipe or a failed fstat, `bytes` keeps its
  // initial value and the record is still made.
  if (fstat(fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode)) {
    input.bytes = static_cast<int64_t>(info.st_size);
  }
  return input;
}

// A signal input: its format, and its length in samples where it is known
// (for a pipe, once the pipe has been read to its end).
RecordInput signal_input(const NamedFile& file, const char* role) {
  RecordInput input = side_input(file);
  input.format = "raw";
  if (file.audio) {
    const SignalFormat& format = file.audio->format();
    input.format = format.format;
    input.samples = format.samples;
    // A negative count means the format gives no length. A length that is not exact is dropped,
    // which leaves the count negative.
    if (input.samples < 0) {
      const SignalLength length = file.audio->length(file, role, 0);
      if (length.exact) input.samples = length.samples;
    }
  }
  return input;
}

}  // namespace

std::string run_record_line(const RunSettings& settings, const std::vector<std::string>& words,
                            const Setup& setup, const Results& results) {
  if (!settings.json_file) return "";
  RunRecord run;
  run.command_line = words;
  run.condensed = settings.short_report;
  run.reference = signal_input(settings.original_file, "reference input");
  run.evaluated = signal_input(settings.processed_file, "evaluated input");
  run.vad = side_input(settings.VAD_file);
  run.mask = side_input(settings.mask_file);
  run.worst_case_length = settings.wc_len;

  return format_run_record(run, setup, results);
}

}  // namespace tarvik
