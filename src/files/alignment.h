// The alignment of the two signals before the run: the delay estimate from
// their first samples, and the samples dropped at the start of one signal
// so that the pair the frames see is aligned.
//
// The estimate takes the first delay_prefix_length(Fs) samples (30 s) of
// each signal. Without --delay they are kept as the run reads them (read
// back from a regular file of headerless PCM, copied from anything else)
// and the estimate is made after the frames, so that the run reads its
// inputs exactly as it would without it (pipes fed in step with each
// other, or with a mask, never wait); a run that measures no frame makes
// no estimate and reads nothing back. --delay auto needs the estimate before the
// first frame: it reads them ahead of the run and serves them again to the
// pre-roll and the frames. Memory stays bounded by the prefix either way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/run_files.h"
#include "tarvik/report.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// What was asked of the alignment.
struct DelayRequest {
  enum Kind {
    kEstimateOnly,  // no --delay: estimate, warn when misaligned, drop nothing
    kSamples,       // --delay N: drop as told, no estimate
    kAuto,          // --delay auto: estimate and drop what it found
  };
  Kind kind = kEstimateOnly;
  int64_t samples = 0;  // kSamples: > 0 drops evaluated samples, < 0 reference samples
};

// Reads `word` as --delay's value: "auto", or a whole number of samples
// (an optional sign and decimal digits, nothing else, at most 10^9).
// Returns false for anything else.
bool parse_delay_word(const std::string& word, DelayRequest& request);

// The first samples of a signal as the run reads them.
//
// A regular file of headerless PCM holds them itself, from its first byte
// on: they are not copied as they pass but read back from it once an
// estimate is to be made (a run that measures nothing never touches
// them). Any other input (a pipe, an audio file, samples in memory) has
// them copied as the run hands them out.
struct SignalPrefix {
  // Copied: room for `limit` samples, of which the first `size` are kept
  // (the rest left unwritten until they are). In the file: empty until
  // read back.
  std::unique_ptr<int16_t[]> samples;
  // Samples handed out so far: up to `limit` when copied; all of them
  // while the file holds them, and no more than `limit` once read back.
  size_t size = 0;
  size_t limit = 0;  // samples kept at most
  // In the file: its descriptor, and its role and name for a read error;
  // -1 when copied.
  int file = -1;
  FileRole role = FileRole::kReference;
  std::string name;
};

struct Alignment {
  bool estimated = false;   // an estimate was made (found or not)
  DelayEstimate estimate;
  int64_t applied = 0;      // samples dropped: > 0 of the evaluated signal, < 0 of the reference
  // Without --delay: the prefixes copied during the run, for finish_alignment.
  std::shared_ptr<SignalPrefix> reference_prefix;
  std::shared_ptr<SignalPrefix> evaluated_prefix;
};

// Before the pre-roll, once the readers are open: wraps the signal readers
// in `files` so that they drop the samples asked for (with --delay auto,
// after the estimate made from what they read ahead) or copy the prefix
// (without --delay). Throws RunFailure on a read error. The estimate works
// in `workspace` when given (a caller's, kept between pairs), else in one
// of its own; the answer is the same.
Alignment align_signals(RunFiles& files, const DelayRequest& request, double sampling_frequency,
                        DelayWorkspace* workspace = nullptr);

// After the frames: without --delay, the estimate from the prefixes. A
// signal that the frames did not read as far as the prefix reaches (its
// part frame at the end, or the longer of two signals) is read on to it,
// so that the estimate is that of the signals' first samples whatever the
// frames took. A run that measured no frame has no figure a lag could
// spoil: it makes no estimate (estimated stays false). Throws RunFailure
// on a read error.
void finish_alignment(Alignment& alignment, RunFiles& files, double sampling_frequency,
                      int64_t frames_measured, DelayWorkspace* workspace = nullptr);

// The line for standard error of the lag --delay auto applied (none
// otherwise).
std::vector<std::string> alignment_lines(const Alignment& alignment, const DelayRequest& request,
                                         double sampling_frequency);

// The warnings of a misaligned pair: its lag (without --delay) and its
// inverted polarity (without --delay N).
std::vector<RunWarning> alignment_warnings(const Alignment& alignment,
                                           const DelayRequest& request,
                                           double sampling_frequency);

}  // namespace tarvik
