#include "measures/seg_snr.h"

#include "measures/level_math.h"

namespace tarvik {

namespace {

template <typename Sample>
SegSnrFrame frame_figures(const Sample* ref, const Sample* eval, int l_frame) {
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

  SegSnrFrame frame;
  frame.snr = static_cast<float>(power_to_db(sig_ener / (noise_ener + 0.1)));
  frame.level = power_to_db(sig_ener / static_cast<double>(l_frame));
  if (frame.level < 0.0) frame.level = 0.0;
  return frame;
}

template <typename Sample>
double level_db(const Sample* samples, int l_frame) {
  double energy = static_cast<double>(kCountStart);
  for (int i = 0; i < l_frame; ++i) {
    const double s = samples[i];
    energy += s * s;
  }
  return power_to_db(energy / static_cast<double>(l_frame));
}

}  // namespace

void reset_seg_snr(SegSnr& snr) {
  snr.level_sum = kCountStart;
  snr.weighted_snr_sum = 0.0f;
}

void add_seg_snr_frame(SegSnr& snr, const SegSnrFrame& frame) {
  snr.level_sum = static_cast<float>(static_cast<double>(snr.level_sum) + frame.level);
  snr.weighted_snr_sum = static_cast<float>(static_cast<double>(snr.weighted_snr_sum) +
                                            static_cast<double>(frame.snr) * frame.level);
}

void accumulate_seg_snr(SegSnr& snr, const float* ref, const float* eval, int l_frame) {
  add_seg_snr_frame(snr, seg_snr_frame(ref, eval, l_frame));
}

SegSnrFrame seg_snr_frame(const float* ref, const float* eval, int l_frame) {
  return frame_figures(ref, eval, l_frame);
}

SegSnrFrame seg_snr_frame(const int16_t* ref, const int16_t* eval, int l_frame) {
  return frame_figures(ref, eval, l_frame);
}

double frame_level_db(const float* samples, int l_frame) { return level_db(samples, l_frame); }

double frame_level_db(const int16_t* samples, int l_frame) { return level_db(samples, l_frame); }

double finish_seg_snr(const SegSnr& snr) {
  return static_cast<double>(snr.weighted_snr_sum) / static_cast<double>(snr.level_sum);
}

}  // namespace tarvik
