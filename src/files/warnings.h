// The warnings of a comparison, each with a stable code, the values it is
// about and the text the tool shows for it.
//
//   tarvik::FileComparison c = tarvik::compare_files(files, settings);
//   for (const tarvik::RunWarning& w : c.coded_warnings)
//     printf("%s: %s\n", w.code.c_str(), w.text.c_str());   // "delay: the evaluated ..."
//   tarvik::warning_line(w)                               // "tarvik: warning: ...\n"
//
// Every client words a warning through the functions below, so that the
// command line's standard error, the JSON record's "warnings" array and the
// Python module's notes say the same thing under the same code. Part of
// the files layer (tarvik_files), as files/file_comparison.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/file_comparison.h"
#include "tarvik/report.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// The codes, in the order the tool tells them:
//   length_clamped     a frame or window length above the longest was taken as it
//   same_input         -i and -o are one file
//   header_length      an audio file's header claims more samples than the file holds
//   window_raised      the window was raised for the lowest band (a set-up note)
//   delay              the evaluated signal lags the reference, or leads it
//   inverted           the evaluated signal has the opposite polarity
//   lengths_differ     the signals differ in length by more than a frame
//   vad_longer         the VAD file holds more flags than the run used
//   mask_longer        the mask file holds more values than the run used
//   nothing_measured   no frame entered the figures
//   no_active_frame    a band report whose VAD file marks every measured frame inactive
//   no_band_measured   the band report's scan starts beyond the last band
//   trusted_frames     more frames than the single-precision sums keep exact
//   distortion_nan     the distortion's band range holds no bin
//   silent_frames      measured frames whose reference is digital silence
extern const char* const kWarningCodes[15];

// "the evaluated signal lags the reference by 37 samples (2.3 ms,
// correlation 0.93 against 0.41 at lag 0)", or "the reference lags the
// evaluated signal by ...", of a found estimate whose lag is not 0.
std::string lag_text(const DelayEstimate& estimate, double sampling_frequency);

// A frame or window length above kLengthLimit, taken as kLengthLimit:
// "NAME VALUE is above the longest, 4096 samples: 4096 is used" (`name` as
// the client calls the setting: "-f", "frame_length").
RunWarning length_clamped_warning(const std::string& name, int64_t value);

// The warnings about the inputs, as they become known during a run.
RunWarning same_input_warning(const std::string& reference_name,
                              const std::string& evaluated_name);
// The window raise of `setup`, when there was one (code empty otherwise).
RunWarning window_raised_warning(const Setup& setup);
// The header of the reference (else the evaluated) input file NAME claims
// `claimed` samples where the file holds `held`, which are measured.
RunWarning header_length_warning(bool reference, const std::string& name, int64_t claimed,
                                 int64_t held);
// A lag (found and not 0) of an estimate made without --delay; the code is
// empty otherwise.
RunWarning delay_warning(const DelayEstimate& estimate, double sampling_frequency);
// An inverted polarity (found and inverted); the code is empty otherwise.
RunWarning inverted_warning(const DelayEstimate& estimate);
RunWarning lengths_warning(int64_t frame_length, double sampling_frequency,
                           const NamedLength& reference, const NamedLength& evaluated);
RunWarning vad_longer_warning(const std::string& name, int64_t flags, bool exact, int64_t used);
RunWarning mask_longer_warning(const std::string& name, int64_t values, bool exact, int64_t used);

// The warnings about the figures of a finished comparison: nothing measured
// (or no active frame), no band measured, the trusted-frames limit, a nan
// distortion, and the digital silence among the measured frames
// (Results::frames_silent). `written` are the figures the client shows
// (Figures: the band report's kBandEnergies, the condensed line's
// kSegmentalSnr | kSpectralDistortion, or every figure computed);
// `vad_given` whether a VAD file gated the band energies.
std::vector<RunWarning> results_warnings(const Setup& setup, const Results& results,
                                         unsigned written, bool vad_given);

// The figures the results file's layout writes: the condensed line's, else
// the band report's.
unsigned layout_figures(bool condensed);

// "tarvik: warning: TEXT\n", as the command line writes it.
std::string warning_line(const RunWarning& warning);

}  // namespace tarvik
