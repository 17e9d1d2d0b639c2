#include "measures/seg_snr.h"

#include "measures/level_math.h"

namespace tarvik {

void reset_seg_snr(SegSnr& snr) {
  snr.level_sum = kCountStart;
  snr.weighted_snr_sum = 0.0f;
}

SegSnrFrame accumulate_seg_snr(SegSnr& snr, const float* ref, const float* eval, int l_frame) {
  // Both energies start at the single-precision 0.01 so that silence gives
  // finite logarithms.
  double sig_ener = static_cast<double>(kCountStart);
  double noise_ener = static_cast<double>(kCountStart);
  for (int i = 0; i < l_frame; ++i) {
    const double r = ref[i];
    const double e = eval[i];
    sig_ener += r * r;
    noise_ener += (r - e) * (r - e);
  }

  const float frame_snr = static_cast<float>(power_to_db(sig_ener / (noise_ener + 0.1)));
  const double level_db = power_to_db(sig_ener / static_cast<double>(l_frame));
  double frame_level = level_db;
  if (frame_level < 0.0) frame_level = 0.0;

  snr.level_sum = static_cast<float>(static_cast<double>(snr.level_sum) + frame_level);
  snr.weighted_snr_sum = static_cast<float>(static_cast<double>(snr.weighted_snr_sum) +
                                            static_cast<double>(frame_snr) * frame_level);
  SegSnrFrame frame;
  frame.snr_db = frame_snr;
  frame.level_db = level_db;
  frame.weight = frame_level;
  return frame;
}

double frame_level_db(const float* samples, int l_frame) {
  double energy = static_cast<double>(kCountStart);
  for (int i = 0; i < l_frame; ++i) {
    const double s = samples[i];
    energy += s * s;
  }
  return power_to_db(energy / static_cast<double>(l_frame));
}

double finish_seg_snr(const SegSnr& snr) {
  return static_cast<double>(snr.weighted_snr_sum) / static_cast<double>(snr.level_sum);
}

}  // namespace tarvik
