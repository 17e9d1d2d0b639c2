// tarvik: a comparison of two signal files, read as the tool reads them.
//
//   tarvik::FilePair files;
//   files.reference = "reference.wav";
//   files.evaluated = "/dev/fd/3";             // a pipe is read as it comes
//   files.vad = "vad.pcm";                     // optional, as the mask
//   tarvik::FileComparison c = tarvik::compare_files(files, settings);
//   for (const std::string& line : c.warnings) fputs(line.c_str(), stderr);
//
// A signal file is headerless PCM (signed 16-bit little-endian, mono) or
// an audio file with a header that libsndfile reads, which must then hold
// mono 16-bit PCM at the sampling frequency; the VAD file holds one 16-bit
// flag per frame and the mask file one 16-bit value per sample, headerless.
// This is the tool's own reading of its inputs, its refusals and its
// warnings: a run of the pair through run_pair() without a results file.
// It belongs to the files layer (the static library tarvik_files, linked by
// the source tree's clients: the command line, tarvik-batch and the Python
// module), which is not installed; the installed API is include/tarvik/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/alignment.h"
#include "tarvik/report.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// The names of the inputs; an empty VAD or mask name is a file not given.
struct FilePair {
  std::string reference;
  std::string evaluated;
  std::string vad;
  std::string mask;
};

// A frame record with its start in seconds, counted from the reference's
// first sample before --delay dropped any (the trace's start_s).
using FrameTraceObserver = std::function<void(const FrameRecord& record, double start_s)>;

// How the files are run, beyond the engine's settings.
struct FileRunOptions {
  // --delay: by default the estimate, and a warning when misaligned.
  DelayRequest delay;
  // When not empty, given each frame record with its start in seconds.
  FrameTraceObserver frame_observer;
};

struct FileComparison {
  Setup setup;
  Results results;
  // The inputs as the tool's JSON record names them, and the alignment:
  // the delay estimate and the samples dropped (the other fields of the
  // record are left at their defaults).
  RunRecord inputs;
  // The tool's warnings about the inputs, each a line "tarvik: warning:
  // ...\n" (the signals are one file; they are not aligned or of opposite
  // polarity; they differ in length by more than a frame; the VAD or mask
  // file holds more than the run used).
  std::vector<std::string> warnings;
  // The same warnings with their codes and values (files/warnings.h).
  std::vector<RunWarning> coded_warnings;
};

// Runs the pair as the tool runs it (run_pair: the checks of the files, the
// engine set up, the readers, the alignment, the frames, the checks of the
// lengths), reading the files frame by frame (constant memory, whatever
// their length), and gives its figures. Throws Error: for settings the
// engine refuses, as the Engine constructor does; with
// ErrorCode::kInputFile and the tool's text for a file that cannot be
// opened, read or used ("Error opening reference input file: NAME !!",
// "Unusable evaluated input file: NAME: WAV audio, stereo, ..."); for a
// signal shorter than the pre-roll or a VAD or mask file that ends before
// the signals, as Stream::finish() does ("VAD flags: 100 given, but 252
// whole frames of the signals need one each").
FileComparison compare_files(const FilePair& files, const Settings& settings,
                             const FileRunOptions& options = {});

// Signals held in memory, and their VAD flags and mask values (null: not
// given), as a client that has them as arrays gives them.
struct SignalArrays {
  const int16_t* reference = nullptr;
  size_t reference_count = 0;
  const int16_t* evaluated = nullptr;
  size_t evaluated_count = 0;
  const int16_t* vad = nullptr;  // one flag per frame
  size_t vad_count = 0;
  const int16_t* mask = nullptr;  // one value per sample of the frames
  size_t mask_count = 0;
};

struct ArrayComparison {
  Setup setup;
  Results results;
  // The alignment, as the JSON record's delay object gives it.
  RecordDelay delay;
};

// The arrays run through the stages of a pair of files (run_pair), with
// `delay` aligning them as --delay does and `frame_observer` (when not
// empty) given each frame record with its start in seconds. Throws Error
// as compare_files() does for the settings and the inputs that end too
// early.
ArrayComparison compare_arrays(const SignalArrays& arrays, const Settings& settings,
                               const DelayRequest& delay,
                               const FrameTraceObserver& frame_observer);

// The tool's texts about a finished comparison, without a line end, for
// every client that tells them: the command line warns with them,
// tarvik-batch refuses a pair with the first, the Python module notes them.

// "no frame was measured (N frames read): " and why (no whole frame after
// the pre-roll, a mask that masks every frame, or for a band report a VAD
// file that marks every measured frame inactive); empty when a frame was.
std::string nothing_measured(const Results& results, bool band_report, bool vad_given);

// A signal as the length text names it: `name` as the client shows it
// ("-i ref.wav" on the command line), and its length in samples, all of it
// or (not `exact`) as far as it was read.
struct NamedLength {
  std::string name;
  int64_t samples = 0;
  bool exact = true;
};

// "the signals differ in length by more than one frame (F samples): NAME
// holds N samples (S s), NAME holds ...", "at least N samples" where a
// length is not exact.
std::string lengths_differ(int64_t frame_length, double sampling_frequency,
                           const NamedLength& reference, const NamedLength& evaluated);

}  // namespace tarvik
