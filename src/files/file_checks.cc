#include "files/file_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "engine/format_text.h"
#include "files/durable_append.h"
#include "files/file_comparison.h"
#include "files/header_length.h"
#include "files/warnings.h"
#include "files/run_failure.h"

namespace tarvik {

namespace {

struct Identity {
  bool known = false;
  bool regular = false;
  dev_t device = 0;
  ino_t inode = 0;
};

Identity identity_of(int fd) {
  Identity id;
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0) {
    id.known = true;
    id.regular = S_ISREG(info.st_mode);
    id.device = info.st_dev;
    id.inode = info.st_ino;
  }
  return id;
}

Identity identity_of_path(const std::string& name) {
  Identity id;
  struct stat info;
  if (stat(name.c_str(), &info) == 0) {
    id.known = true;
    id.regular = S_ISREG(info.st_mode);
    id.device = info.st_dev;
    id.inode = info.st_ino;
  }
  return id;
}

Identity identity_of(const NamedFile& file) {
  return file ? identity_of(fileno(file.get())) : Identity{};
}

bool same_file(const Identity& a, const Identity& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

std::string samples_text(const NamedLength& length, double fs) {
  char text[96];
  std::snprintf(text, sizeof text, "%s%" PRId64 " samples (%.3f s)",
                length.exact ? "" : "at least ", length.samples,
                static_cast<double>(length.samples) / fs);
  return text;
}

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

// A signal input: its format, and its length in samples where it is known
// (for a pipe, once the pipe has been read to its end).
RecordInput signal_input(const NamedFile& file, SampleReader* reader) {
  RecordInput input = side_input(file);
  input.format = "raw";
  if (reader != nullptr) {
    const SignalFormat& format = reader->format();
    input.format = format.format;
    input.samples = format.samples;
    if (input.samples < 0) {
      const SignalLength length = reader->length(0);
      if (length.exact) input.samples = length.samples;
    }
  }
  return input;
}

}  // namespace

std::vector<RunWarning> check_files_before_run(const RunFiles& files) {
  struct Input {
    FileRole role;
    const NamedFile* file;
  };
  const Input inputs[] = {{FileRole::kReference, &files.reference},
                          {FileRole::kEvaluated, &files.evaluated},
                          {FileRole::kVad, &files.vad},
                          {FileRole::kMask, &files.mask}};

  // Appending to an input would change the signal under the run; only
  // regular files are compared (/dev/null may well be both).
  const Identity results = identity_of(files.results.fd);
  const Identity json = identity_of(files.json.fd);
  for (const Input& input : inputs) {
    const Identity id = identity_of(*input.file);
    if (!id.regular) continue;
    if (results.regular && same_file(results, id)) {
      throw RunFailure(output_clash_text(FileRole::kResults, files.results.name, input.role,
                                         input.file->name));
    }
    if (json.regular && same_file(json, id)) {
      throw RunFailure(
          output_clash_text(FileRole::kJson, files.json.name, input.role, input.file->name));
    }
  }
  if (json.regular && results.regular && same_file(json, results)) {
    throw RunFailure(output_clash_text(FileRole::kJson, files.json.name, FileRole::kResults,
                                       files.results.name));
  }

  // Each file's journal goes beside it (NAME-journal): the other file
  // there would be taken for it.
  if (json.regular && results.regular) {
    if (same_file(identity_of_path(journal_path(files.results.name)), json)) {
      throw RunFailure("The JSON record file is the results text file's journal: --json " +
                       files.json.name + " is the journal name of -t " + files.results.name +
                       " !!\n");
    }
    if (same_file(identity_of_path(journal_path(files.json.name)), results)) {
      throw RunFailure("The results text file is the JSON record file's journal: -t " +
                       files.results.name + " is the journal name of --json " + files.json.name +
                       " !!\n");
    }
  }

  std::vector<RunWarning> warnings;
  if (same_file(identity_of(files.reference), identity_of(files.evaluated))) {
    warnings.push_back(same_input_warning(files.reference.name, files.evaluated.name));
  }
  return warnings;
}

std::vector<RunWarning> check_header_lengths(const RunFiles& files) {
  std::vector<RunWarning> warnings;
  const struct {
    FileRole role;
    const NamedFile& file;
    const SampleReader* reader;
  } signals[] = {{FileRole::kReference, files.reference, files.reference_reader.get()},
                 {FileRole::kEvaluated, files.evaluated, files.evaluated_reader.get()}};
  for (const auto& signal : signals) {
    if (!signal.file || signal.reader == nullptr) continue;
    const SignalFormat& format = signal.reader->format();
    if (format.format == "raw" || format.bytes < 0 || format.samples < 0) continue;
    const HeaderLength length = header_length(fileno(signal.file.get()));
    if (length.claimed <= length.room) continue;
    if (format.samples < length.room) {
      throw RunFailure(unusable_text(signal.role, signal.file.name,
                                     "its header claims " + grouped(length.claimed) +
                                         " samples, the file holds " + grouped(length.room) +
                                         ", and the decoder reads " + grouped(format.samples) +
                                         " of them"));
    }
    warnings.push_back(header_length_warning(signal.role == FileRole::kReference,
                                             signal.file.name, length.claimed, length.room));
  }
  return warnings;
}

void check_inputs_after_run(RunFiles& files, const Setup& setup, const Results& results,
                            const std::function<void(const RunWarning&)>& warn,
                            int64_t delay_applied) {
  const int64_t frame = setup.frame_length;
  const int64_t preroll = setup.preroll_length;
  const double fs = setup.sampling_frequency;
  // A pipe is read to its end, but never beyond an hour of signal more
  // than the run used: a source that never ends must not hang a run that
  // has its figures.
  const int64_t hour = static_cast<int64_t>(fs) * 3600;

  // The signals: what is known without reading on, then each pipe read on
  // far enough to tell a difference of more than one frame.
  int64_t longest = 0;  // samples of the longer signal, as far as known
  SampleReader* ref = files.reference_reader.get();
  SampleReader* eval = files.evaluated_reader.get();
  if (ref != nullptr && eval != nullptr) {
    SignalLength r = ref->length(0);
    SignalLength e = eval->length(0);
    if (!r.exact) r = ref->length(e.samples + hour);
    if (!e.exact) e = eval->length(r.samples + hour);
    longest = std::max(r.samples, e.samples);
    const int64_t difference = r.samples > e.samples ? r.samples - e.samples : e.samples - r.samples;
    const bool longer_known = r.samples > e.samples ? e.exact : r.exact;
    if (difference > frame && longer_known) {
      // The side --delay shortened says so: its file holds more.
      const std::string after_delay = " after --delay " + std::to_string(delay_applied);
      warn(lengths_warning(
          frame, fs,
          {"-i " + files.reference.name + (delay_applied < 0 ? after_delay : ""), r.samples,
           r.exact},
          {"-o " + files.evaluated.name + (delay_applied > 0 ? after_delay : ""), e.samples,
           e.exact}));
    }
  }

  const int64_t frames = results.frames_read;
  if (files.vad_reader) {
    // One flag per frame; a VAD file made for the whole of either signal
    // may hold one flag more, and one for each frame the pre-roll takes.
    const int64_t slack =
        std::max(1 + (preroll + frame - 1) / frame, (longest + frame - 1) / frame - frames);
    const SignalLength flags = files.vad_reader->length(frames + slack + hour / frame);
    if (flags.samples - frames > slack) {
      warn(vad_longer_warning(files.vad.name, flags.samples, flags.exact, frames));
    }
  }
  if (files.mask_reader) {
    // One value per sample; a mask as long as either signal holds the
    // pre-roll and the part frame at the end beyond what was used.
    const int64_t used = frames * frame;
    const int64_t slack = std::max(preroll + frame - 1, longest - used);
    const SignalLength values = files.mask_reader->length(used + slack + hour);
    if (values.samples - used > slack) {
      warn(mask_longer_warning(files.mask.name, values.samples, values.exact, used));
    }
  }
}

std::string lengths_differ(int64_t frame_length, double sampling_frequency,
                           const NamedLength& reference, const NamedLength& evaluated) {
  return format_text("the signals differ in length by more than one frame (%" PRId64
                     " samples): %s holds %s, %s holds %s",
                     frame_length, reference.name.c_str(),
                     samples_text(reference, sampling_frequency).c_str(), evaluated.name.c_str(),
                     samples_text(evaluated, sampling_frequency).c_str());
}

void describe_inputs(RunFiles& files, RunRecord& record) {
  record.reference = signal_input(files.reference, files.reference_reader.get());
  record.evaluated = signal_input(files.evaluated, files.evaluated_reader.get());
  record.vad = side_input(files.vad);
  record.mask = side_input(files.mask);
}

}  // namespace tarvik
