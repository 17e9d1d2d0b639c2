/*
 * Words the coded warnings of a comparison: a stable code, a sentence for the user, and the same
 * values in machine-readable form. The functions about inputs each build one warning from facts
 * the caller already has, and those that test a condition themselves return one with an empty code
 * when it does not hold. results_warnings runs after the measures are finished and collects the
 * warnings about the figures from the set-up, the results and the mask of figures shown. Nothing
 * here prints or keeps state; warning_line turns a warning into the command line's text.
 */
#include "files/warnings.h"

#include <cinttypes>
#include <cmath>

#include "engine/format_text.h"

namespace tarvik {

// The builders below spell these codes again as literals, and nothing ties the two at compile
// time: a code added or renamed has to change in both places, and the array's size here and in the
// header with it.
const char* const kWarningCodes[15] = {
    "length_clamped",   "same_input",       "header_length",    "window_raised",   "delay",          "inverted",       "lengths_differ",
    "vad_longer",       "mask_longer",     "nothing_measured", "no_active_frame",
    "no_band_measured", "trusted_frames",  "distortion_nan", "silent_frames",
};

namespace {

// Sets only the code and the text; callers chain the values onto the returned object.
RunWarning warning(const char* code, std::string text) {
  RunWarning w;
  w.code = code;
  w.text = std::move(text);
  return w;
}

// The last band the energy walk can reach: the first whose upper edge is at
// half the sampling frequency (the clamp puts every later edge there too).
int last_band_below_half(const Setup& setup) {
  const double half = setup.sampling_frequency / 2.0;
  for (size_t i = 0; i < setup.bands.size(); ++i) {
    // With upper edges 3000, 4000 and 4000 Hz at 8000 Hz sampling, half is 4000 and the answer is
    // band 1, not the last entry.
    if (setup.bands[i].upper_edge_hz >= half) return static_cast<int>(i);
  }
  // No edge reaches half the sampling frequency, so the whole set is within reach. The cast comes
  // before the subtraction so that an empty set gives -1 rather than a wrapped unsigned value.
  return static_cast<int>(setup.bands.size()) - 1;
}

}  // namespace

std::string lag_text(const DelayEstimate& e, double fs) {
  // The sign is told by which signal is said to lag, so the count itself is shown without it.
  const int64_t samples = e.lag < 0 ? -e.lag : e.lag;
  // 37 samples at 16000 Hz are 2.3125 ms, shown as 2.3. One sample at 48000 Hz is 0.0208 ms, shown
  // as 0.02 where a single decimal would read 0.0.
  const double ms = static_cast<double>(samples) * 1000.0 / fs;
  // A sample or two at the higher rates is a few hundredths of a millisecond.
  return format_text("%s by %" PRId64 " sample%s (%.*f ms, correlation %.2f against %.2f at lag 0)",
                     e.lag > 0 ? "the evaluated signal lags the reference"
                               : "the reference lags the evaluated signal",
                     samples, samples == 1 ? "" : "s", ms < 0.1 ? 2 : 1, ms,
                     std::fabs(e.correlation), std::fabs(e.correlation_at_zero));
}

// Does not compare the value with the limit: the caller has already found it too long. The value
// is the length as asked for, before the clamp.
RunWarning length_clamped_warning(const std::string& name, int64_t value) {
  const std::string longest = std::to_string(kLengthLimit);
  return warning("length_clamped", name + " " + std::to_string(value) +
                                       " is above the longest, " + longest + " samples: " +
                                       longest + " is used")
      .with("setting", name)
      .with("value", value)
      .with("used", int64_t{kLengthLimit});
}

RunWarning same_input_warning(const std::string& reference_name,
                              const std::string& evaluated_name) {
  return warning("same_input", "-i " + reference_name + " and -o " + evaluated_name +
                                   " are the same file: the evaluated signal is not a stage's "
                                   "output")
      .with("reference", reference_name)
      .with("evaluated", evaluated_name);
}

// The counts are grouped for reading in the text but attached as plain integers, so a client never
// has to parse them back.
RunWarning header_length_warning(bool reference, const std::string& name, int64_t claimed,
                                 int64_t held) {
  return warning("header_length",
                 std::string("the header of the ") +
                     (reference ? "reference" : "evaluated") + " input file " + name + " claims " +
                     grouped(claimed) + " samples, but the file holds " + grouped(held) +
                     ": the " + grouped(held) + " are measured")
      .with("input", reference ? "reference" : "evaluated")
      .with("claimed", claimed)
      .with("held", held);
}

RunWarning window_raised_warning(const Setup& setup) {
  // The first note of this kind decides; later ones are not looked at.
  for (const SetupNote& note : setup.notes) {
    if (note.kind != SetupNote::kWindowRaised) continue;
    // The note's two lines as one.
    std::string text;
    for (char c : note.text) {
      if (c == '\n' || c == '\t') {
        // A line break followed by a tab becomes one space, and a break at the very start becomes
        // none. Ordinary spaces in the note are copied as they are.
        if (!text.empty() && text.back() != ' ') text += ' ';
      } else {
        text += c;
      }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return warning("window_raised", text)
        .with("window_length", int64_t{setup.window_length});
  }
  // No raise took place: the code stays empty, which is how the caller knows to drop it.
  return RunWarning();
}

RunWarning delay_warning(const DelayEstimate& e, double fs) {
  if (!e.found || e.lag == 0) return RunWarning();
  // The option is given the signed lag, unlike the count in the sentence: a lag of -37 reads "the
  // reference lags ... by 37 samples" and then "--delay -37". The attached values keep their signs
  // too, while lag_text shows the magnitudes of the correlations.
  return warning("delay", lag_text(e, fs) + "; the figures assume aligned signals; --delay " +
                              std::to_string(e.lag) + " compensates")
      .with("lag", e.lag)
      .with("ms", static_cast<double>(e.lag) * 1000.0 / fs)
      .with("correlation", e.correlation)
      .with("correlation_at_zero", e.correlation_at_zero);
}

RunWarning inverted_warning(const DelayEstimate& e) {
  // The lag plays no part in this test, so an inverted signal at lag 0 is still reported, and one
  // estimate can give both this warning and the delay warning.
  if (!e.found || !e.inverted) return RunWarning();
  return warning("inverted",
                 format_text("the evaluated signal is inverted against the reference "
                             "(correlation %.2f at lag %" PRId64
                             "); the segmental SNR assumes the same polarity",
                             e.correlation, e.lag))
      .with("lag", e.lag)
      .with("correlation", e.correlation);
}

// Always returns a warning with its code set: whether the lengths differ enough to mention is for
// the caller to decide first.
RunWarning lengths_warning(int64_t frame_length, double sampling_frequency,
                           const NamedLength& reference, const NamedLength& evaluated) {
  return warning("lengths_differ",
                 lengths_differ(frame_length, sampling_frequency, reference, evaluated))
      .with("frame_length", frame_length)
      .with("reference_samples", reference.samples)
      .with_flag("reference_exact", reference.exact)
      .with("evaluated_samples", evaluated.samples)
      .with_flag("evaluated_exact", evaluated.exact);
}

// When `exact` is false the count is a lower bound, worded "at least"; the flag goes with the
// values so that a client reading only those can tell.
RunWarning vad_longer_warning(const std::string& name, int64_t flags, bool exact, int64_t used) {
  return warning("vad_longer", format_text("the VAD file -v %s holds %s%" PRId64
                                           " flags, but the run used %" PRId64 " (one per frame)",
                                           name.c_str(), exact ? "" : "at least ", flags, used))
      .with("flags", flags)
      .with_flag("exact", exact)
      .with("used", used);
}

RunWarning mask_longer_warning(const std::string& name, int64_t values, bool exact,
                               int64_t used) {
  return warning("mask_longer",
                 format_text("the mask file -s %s holds %s%" PRId64 " values, but the run used "
                             "%" PRId64 " (one per sample of the frames read)",
                             name.c_str(), exact ? "" : "at least ", values, used))
      .with("values", values)
      .with_flag("exact", exact)
      .with("used", used);
}

unsigned layout_figures(bool condensed) {
  return condensed ? (kSegmentalSnr | kSpectralDistortion) : kBandEnergies;
}

std::vector<RunWarning> results_warnings(const Setup& setup, const Results& results,
                                         unsigned written, bool vad_given) {
  // Each block below adds at most one warning, in the order of kWarningCodes; keep that order when
  // adding a block.
  std::vector<RunWarning> out;
  // The figures shown decide, not those computed: a run with a JSON record
  // computes every figure but writes only one layout to the results file.
  const bool band_report = (written & kBandEnergies) != 0;
  // Either of the two figures is enough. They share the single-precision limit tested below, which
  // the band energies, summed in double precision, do not.
  const bool sums = (written & (kSegmentalSnr | kSpectralDistortion)) != 0;
  const bool distortion = (written & kSpectralDistortion) != 0;

  const std::string nothing = nothing_measured(results, band_report, vad_given);
  if (!nothing.empty()) {
    // Frames were measured yet nothing came of them, so it was the VAD file that left them all
    // out. With 0 frames measured the code is nothing_measured instead.
    const bool inactive = results.frames_measured > 0;
    out.push_back(warning(inactive ? "no_active_frame" : "nothing_measured",
                          nothing + ", so the figures written are not measurements")
                      .with("frames_read", results.frames_read)
                      .with("frames_measured", results.frames_measured));
  }

  if (band_report && setup.band_energy_bins == 0) {
    const int last = last_band_below_half(setup);
    // Two causes leave the scan without bins. With band 16 the last in reach, first band 18 starts
    // beyond it; first band 16 is within reach but finds no bin to take, which the other branch
    // words.
    if (setup.first_band > last) {
      out.push_back(warning("no_band_measured",
                            format_text("first band %d lies beyond band %d, the last band of "
                                        "set %d at %.0f Hz: no band is measured, so the band "
                                        "lines are not measurements",
                                        setup.first_band, last, setup.band_set,
                                        setup.sampling_frequency))
                        .with("first_band", int64_t{setup.first_band})
                        .with("last_band", int64_t{last}));
    } else {
      out.push_back(warning("no_band_measured",
                            format_text("from first band %d on, the bands take no frequency "
                                        "bin: no band is measured, so the band lines are not "
                                        "measurements",
                                        setup.first_band))
                        .with("first_band", int64_t{setup.first_band}));
    }
  }

  // The limit itself is still within bounds: 4,194,304 frames give no warning, one more does.
  if (sums && results.frames_measured > kTrustedFrames) {
    out.push_back(warning("trusted_frames",
                          format_text("%" PRId64 " frames measured, more than %" PRId64
                                      " (2^22): the single-precision sums lose accuracy beyond "
                                      "it; split the recording into runs of at most %" PRId64
                                      " frames",
                                      results.frames_measured, kTrustedFrames, kTrustedFrames))
                      .with("frames_measured", results.frames_measured)
                      .with("limit", kTrustedFrames));
  }

  if (distortion && setup.distortion_bins == 0) {
    const bool bin_nan = std::isnan(results.lsd_bin);
    const bool band_nan = std::isnan(results.lsd_band);
    // The flags name the figures written as nan. When lsd_bin is a number, neither branch applies
    // and nothing is added.
    if (bin_nan && band_nan) {
      out.push_back(warning("distortion_nan",
                            "the distortion's band range holds no frequency bin and no band: "
                            "both distortion figures are written as nan")
                        .with_flag("lsd_bin", true)
                        .with_flag("lsd_band", true));
    } else if (bin_nan) {
      out.push_back(warning("distortion_nan",
                            format_text("the distortion's band range holds no frequency bin: "
                                        "lsd_bin (the second figure) is written as nan; lsd_band "
                                        "(the third), %f, averages %d bands without bins",
                                        static_cast<double>(results.lsd_band),
                                        setup.distortion_bands))
                        .with_flag("lsd_bin", true)
                        .with_flag("lsd_band", false));
    }
  }
  if (results.frames_silent > 0) {
    // Silent frames are counted among the measured ones, so the divisor is at least 1 here. The
    // share stays a fraction in the values and becomes a percentage only in the text: 3 of 8
    // frames give 0.375 and "37.5 %".
    const double share = static_cast<double>(results.frames_silent) /
                         static_cast<double>(results.frames_measured);
    // The distortion's share where the layout writes the distortion.
    const bool lsd_share = distortion && !std::isnan(results.silent_lsd_share);
    std::string text = format_text("%" PRId64 " of %" PRId64
                                   " measured frames (%.1f %%) are digital silence in the "
                                   "reference",
                                   results.frames_silent, results.frames_measured, share * 100.0);
    // A share that is nan is left out of both the sentence and the values, so the two agree.
    if (lsd_share) {
      text += format_text(" and carry %.1f %% of the distortion (lsd_bin)",
                          results.silent_lsd_share * 100.0);
    }
    text += "; --gate-level 0 leaves them out";
    RunWarning silent = warning("silent_frames", text)
                            .with("frames", results.frames_silent)
                            .with("measured", results.frames_measured)
                            .with("share", share);
    // The result is not used: this relies on with() changing the warning in place.
    if (lsd_share) silent.with("lsd_bin_share", results.silent_lsd_share);
    out.push_back(std::move(silent));
  }
  return out;
}

// The line break is included, so the writer adds none. The code is not tested, so a warning with
// an empty code has to be dropped before this call.
std::string warning_line(const RunWarning& warning) {
  return "tarvik: warning: " + warning.text + "\n";
}

}  // namespace tarvik
