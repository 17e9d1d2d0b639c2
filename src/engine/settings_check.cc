// The check of a run's settings, used by every entry point: the engine,
// the delay estimate and the command lines.
#include <cmath>
#include <limits>
#include <string>

#include "analysis/analysis_buffers.h"
#include "analysis/limits.h"
#include "engine/console_texts.h"
#include "tarvik/tarvik.h"

namespace tarvik {

namespace {

// The value goes into the error twice: as a number, and as text between `before` and `after`.
[[noreturn]] void refuse(Setting setting, int value, const char* before, const char* after) {
  throw Error(setting, value, before, std::to_string(value), after);
}

// The comparison is exact, without tolerance: a value half a hertz off an accepted one is refused,
// and so is NaN, which equals nothing.
bool accepted_sampling_frequency(double fs) {
  for (const int accepted : kSamplingFrequencies) {
    if (fs == accepted) return true;
  }
  return false;
}

}  // namespace

void check_sampling_frequency(double sampling_frequency) {
  if (!accepted_sampling_frequency(sampling_frequency)) {
    throw Error(Setting::kSamplingFrequency, sampling_frequency,
                "Incorrect sampling frequency specified.");
  }
}

// Throws at the first setting out of range. The copy returned differs from what was given only in
// the lengths, where a 0 is replaced by its default. The sampling frequency is checked first
// because the default frame length is derived from it.
Settings check_settings(const Settings& settings) {
  check_sampling_frequency(settings.sampling_frequency);
  const float fs = static_cast<float>(settings.sampling_frequency);
  Settings checked = settings;
  if (checked.frame_length == 0) checked.frame_length = default_frame_length(fs);
  if (checked.frame_length < 1 || checked.frame_length > kMaxLength) {
    refuse(Setting::kFrameLength, settings.frame_length, "Invalid frame length: -f ",
           " (the frame length must be 1 to 4096 samples)");
  }
  // Must follow the frame length's own default: with both lengths 0 the window takes the resolved
  // frame length, not 0. A frame length of 320 with window length 0 gives a window of 320.
  if (checked.window_length == 0) checked.window_length = checked.frame_length;
  if (checked.window_length < 1 || checked.window_length > kMaxLength) {
    refuse(Setting::kWindowLength, settings.window_length, "Invalid FFT length: -l ",
           " (the FFT length must be 1 to 4096 samples)");
  }
  if (settings.band_set < 0 || settings.band_set >= kBandSetCount) {
    refuse(Setting::kBandSet, settings.band_set, frozen::kInvalidSet, "");
  }
  if (settings.first_band < 0 || settings.first_band > kMaxFirstBand) {
    refuse(Setting::kFirstBand, settings.first_band, "Invalid first band: -b ",
           " (the first band must be 0 to 25)");
  }
  if (settings.last_band < std::numeric_limits<int16_t>::min() ||
      settings.last_band > std::numeric_limits<int16_t>::max()) {
    refuse(Setting::kLastBand, settings.last_band, "Invalid last band: -c ",
           " (the last band must be -32768 to 32767)");
  }
  // Any bit outside the known figures is refused, so 9 (8 + 1) fails for its 8, while 0 has no
  // such bit and passes.
  if ((settings.figures & ~static_cast<unsigned>(kAllFigures)) != 0) {
    throw Error(Setting::kFigures, settings.figures, "Invalid figures: ",
                std::to_string(settings.figures), " (a combination of 1, 2 and 4)");
  }
  if (settings.threads < 1 || settings.threads > kThreadLimit) {
    refuse(Setting::kThreads, settings.threads, "Invalid number of threads: --threads ",
           " (1 to 256)");
  }
  // NaN would slip through a range test written with < and >, as both are false for it. Infinite
  // levels are accepted.
  if (std::isnan(settings.gate_level)) {
    throw Error(Setting::kGateLevel, settings.gate_level, "Invalid gate level: --gate-level ",
                "nan", " (a level in dB)");
  }
  return checked;
}

}  // namespace tarvik
