// Level-weighted segmental SNR.
//
// Per measured frame: the reference is the signal and reference minus
// evaluated the noise; the frame SNR in dB is weighted by the reference
// frame's level in dB (mean square relative to one squared sample unit,
// never below 0). seg_snr is the weighted sum over the sum of the levels.
#pragma once

#include <cstdint>

#include "measures/level_math.h"

namespace tarvik {

struct SegSnr {
  float level_sum = kCountStart;  // sum of frame levels
  float weighted_snr_sum = 0.0f;  // sum of frame SNR x frame level
};

// What one measured frame adds: its SNR in dB (single precision) and its
// level in dB (never below 0).
struct SegSnrFrame {
  float snr = 0.0f;
  double level = 0.0;
};

void reset_seg_snr(SegSnr& snr);

// The figures of one measured frame of l_frame samples of each signal.
SegSnrFrame seg_snr_frame(const float* ref, const float* eval, int l_frame);
// The same from 16-bit samples (each converted exactly: the same bits).
SegSnrFrame seg_snr_frame(const int16_t* ref, const int16_t* eval, int l_frame);

// The figures of `count` (1 to 4) measured frames at once, frame f's
// samples at ref[f] and eval[f], into out[0 .. count - 1]. The frames go
// through the four lanes of 256-bit doubles side by side, each lane with the
// operations of seg_snr_frame on the same values in the same order, so both
// give the same bits. Needs the CPU's AVX2 (lanes_available() says
// kFourLane).
void seg_snr_frames(const int16_t* const* ref, const int16_t* const* eval, int count, int l_frame,
                    SegSnrFrame* out);

// Adds one frame's figures to the run sums; frames are added in their order.
void add_seg_snr_frame(SegSnr& snr, const SegSnrFrame& frame);

// Adds one measured frame of l_frame samples of each signal.
void accumulate_seg_snr(SegSnr& snr, const float* ref, const float* eval, int l_frame);

// 10 log10((0.01 + sum of squares) / l_frame + 0.00001) of one frame of
// one signal (its level before the floor at 0).
double frame_level_db(const float* samples, int l_frame);
double frame_level_db(const int16_t* samples, int l_frame);

// weighted_snr_sum / level_sum in double precision.
double finish_seg_snr(const SegSnr& snr);

}  // namespace tarvik
