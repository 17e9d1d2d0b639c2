#include "run/run_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "report/json_record.h"
#include "run/audio_input.h"
#include "run/run_failure.h"

namespace tarvik {

namespace {

RecordInput side_input(const NamedFile& file) {
  RecordInput input;
  if (!file) return input;
  input.given = true;
  input.name = file.name;
  struct stat info;
  if (fstat(fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode)) {
    input.bytes = static_cast<int64_t>(info.st_size);
  }
  return input;
}

RecordInput signal_input(const NamedFile& file) {
  RecordInput input = side_input(file);
  if (file.audio) {
    const SignalFormat& format = file.audio->format();
    input.format = format.format;
    input.samples = format.samples;
  } else {
    input.format = "raw";
  }
  return input;
}

}  // namespace

void append_run_record(const RunSettings& settings, const std::vector<std::string>& words,
                       const Setup& setup, const Results& results) {
  if (!settings.json_file) return;
  RunRecord run;
  run.command_line = words;
  run.condensed = settings.short_report;
  run.reference = signal_input(settings.original_file);
  run.evaluated = signal_input(settings.processed_file);
  // A pipe's length is known once it has been read to its end.
  if (run.reference.samples < 0 && settings.original_file.audio) {
    const SignalLength length = settings.original_file.audio->length(
        settings.original_file, "reference input", 0);
    if (length.exact) run.reference.samples = length.samples;
  }
  if (run.evaluated.samples < 0 && settings.processed_file.audio) {
    const SignalLength length = settings.processed_file.audio->length(
        settings.processed_file, "evaluated input", 0);
    if (length.exact) run.evaluated.samples = length.samples;
  }
  run.vad = side_input(settings.VAD_file);
  run.mask = side_input(settings.mask_file);
  run.worst_case_length = settings.wc_len;

  const std::string record = format_run_record(run, setup, results);
  ssize_t written;
  do {
    written = ::write(settings.json_file.fd, record.data(), record.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(record.size())) {
    throw RunFailure("Error writing JSON record file: " + settings.json_file.name + " !!\n");
  }
}

}  // namespace tarvik
