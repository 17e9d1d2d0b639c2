#include "run/input_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <string>

#include "run/audio_input.h"
#include "run/pcm16_input.h"
#include "run/run_failure.h"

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

Identity identity_of(const NamedFile& file) {
  return file ? identity_of(fileno(file.get())) : Identity{};
}

bool same_file(const Identity& a, const Identity& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

// A file of 16-bit values read no further than the frame loop went: its
// length in values, reading a pipe on up to `limit` values in all.
SignalLength side_file_length(const NamedFile& file, const char* role, int64_t used,
                              int64_t limit) {
  struct stat info;
  const int fd = fileno(file.get());
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    return {static_cast<int64_t>(info.st_size / 2), true};
  }
  if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return {used, false};
  std::array<int16_t, 4096> scratch;
  int64_t total = used;
  while (total < limit) {
    const int want = static_cast<int>(std::min<int64_t>(4096, limit - total));
    const int got = read_pcm16(file, role, scratch.data(), want);
    total += got;
    if (got < want) return {total, true};
  }
  return {total, false};
}

std::string samples_text(const SignalLength& length, double fs) {
  char text[96];
  std::snprintf(text, sizeof text, "%s%" PRId64 " samples (%.3f s)",
                length.exact ? "" : "at least ", length.samples,
                static_cast<double>(length.samples) / fs);
  return text;
}

}  // namespace

void check_files_before_run(const RunSettings& settings, std::FILE* warnings) {
  struct Input {
    const char* option;
    const NamedFile* file;
  };
  const Input inputs[] = {{"-i", &settings.original_file},
                          {"-o", &settings.processed_file},
                          {"-v", &settings.VAD_file},
                          {"-s", &settings.mask_file}};

  // Appending to an input would change the signal under the run; only
  // regular files are compared (/dev/null may well be both).
  const Identity results = identity_of(settings.results_file);
  const Identity json = identity_of(settings.json_file.fd);
  for (const Input& input : inputs) {
    const Identity id = identity_of(*input.file);
    if (!id.regular) continue;
    if (results.regular && same_file(results, id)) {
      throw RunFailure("The results text file is an input: -t " + settings.results_file.name +
                       " is the same file as " + input.option + " " + input.file->name +
                       " !!\n");
    }
    if (json.regular && same_file(json, id)) {
      throw RunFailure("The JSON record file is an input: --json " + settings.json_file.name +
                       " is the same file as " + input.option + " " + input.file->name +
                       " !!\n");
    }
  }
  if (json.regular && results.regular && same_file(json, results)) {
    throw RunFailure("The JSON record file is the results text file: --json " +
                     settings.json_file.name + " is the same file as -t " +
                     settings.results_file.name + " !!\n");
  }

  const Identity reference = identity_of(settings.original_file);
  const Identity evaluated = identity_of(settings.processed_file);
  if (same_file(reference, evaluated)) {
    std::fprintf(warnings,
                 "tarvik: warning: -i %s and -o %s are the same file: the evaluated signal is "
                 "not a stage's output\n",
                 settings.original_file.name.c_str(), settings.processed_file.name.c_str());
  }
}

void check_inputs_after_run(const RunSettings& settings, const Setup& setup,
                            const Results& results, std::FILE* warnings) {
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
  AudioSource* ref = settings.original_file.audio.get();
  AudioSource* eval = settings.processed_file.audio.get();
  if (ref != nullptr && eval != nullptr) {
    SignalLength r = ref->length(settings.original_file, "reference input", 0);
    SignalLength e = eval->length(settings.processed_file, "evaluated input", 0);
    if (!r.exact) r = ref->length(settings.original_file, "reference input", e.samples + hour);
    if (!e.exact) e = eval->length(settings.processed_file, "evaluated input", r.samples + hour);
    longest = std::max(r.samples, e.samples);
    const int64_t difference = r.samples > e.samples ? r.samples - e.samples : e.samples - r.samples;
    const bool longer_known = r.samples > e.samples ? e.exact : r.exact;
    if (difference > frame && longer_known) {
      std::fprintf(warnings,
                   "tarvik: warning: the signals differ in length by more than one frame (%" PRId64
                   " samples): -i %s holds %s, -o %s holds %s\n",
                   frame, settings.original_file.name.c_str(), samples_text(r, fs).c_str(),
                   settings.processed_file.name.c_str(), samples_text(e, fs).c_str());
    }
  }

  const int64_t frames = results.frames_read;
  if (settings.VAD_file) {
    // One flag per frame; a VAD file made for the whole of either signal
    // may hold one flag more, and one for each frame the pre-roll takes.
    const int64_t slack =
        std::max(1 + (preroll + frame - 1) / frame, (longest + frame - 1) / frame - frames);
    const SignalLength flags =
        side_file_length(settings.VAD_file, "VAD input", frames, frames + slack + hour / frame);
    if (flags.samples - frames > slack) {
      std::fprintf(warnings,
                   "tarvik: warning: the VAD file -v %s holds %s%" PRId64
                   " flags, but the run used %" PRId64 " (one per frame)\n",
                   settings.VAD_file.name.c_str(), flags.exact ? "" : "at least ", flags.samples,
                   frames);
    }
  }
  if (settings.mask_file) {
    // One value per sample; a mask as long as either signal holds the
    // pre-roll and the part frame at the end beyond what was used.
    const int64_t used = frames * frame;
    const int64_t slack = std::max(preroll + frame - 1, longest - used);
    const SignalLength values =
        side_file_length(settings.mask_file, "mask input", used, used + slack + hour);
    if (values.samples - used > slack) {
      std::fprintf(warnings,
                   "tarvik: warning: the mask file -s %s holds %s%" PRId64
                   " values, but the run used %" PRId64 " (one per sample of the frames read)\n",
                   settings.mask_file.name.c_str(), values.exact ? "" : "at least ",
                   values.samples, used);
    }
  }
}

}  // namespace tarvik
