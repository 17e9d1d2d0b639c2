#include "measures/seg_snr.h"

#include "measures/level_math.h"

// The frames side by side are compiled for AVX2 function by function and
// called only where the CPU has it.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && defined(__SSE2__)
#define TARVIK_FRAMES_SIDE_BY_SIDE 1
#include <immintrin.h>
#define TARVIK_AVX2_CODE __attribute__((target("avx2")))
#endif

namespace tarvik {

namespace {

// A frame's figures from its two energies, each summed from the
// single-precision 0.01 on.
SegSnrFrame frame_from_energies(double sig_ener, double noise_ener, int l_frame) {
  SegSnrFrame frame;
  frame.snr = static_cast<float>(power_to_db(sig_ener / (noise_ener + 0.1)));
  frame.level = power_to_db(sig_ener / static_cast<double>(l_frame));
  if (frame.level < 0.0) frame.level = 0.0;
  return frame;
}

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
  return frame_from_energies(sig_ener, noise_ener, l_frame);
}

#if defined(TARVIK_FRAMES_SIDE_BY_SIDE)
// Samples i .. i + 3 of four frames, as four vectors of doubles: sample
// i + s of frame f in lane f of out[s] (each 16-bit value converted
// exactly).
TARVIK_AVX2_CODE inline void four_samples_of_four(const int16_t* const* frames, int i,
                                                  __m256d out[4]) {
  const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frames[0] + i));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frames[1] + i));
  const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frames[2] + i));
  const __m128i d = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frames[3] + i));
  const __m128i ab = _mm_unpacklo_epi16(a, b);   // a0 b0 a1 b1 a2 b2 a3 b3
  const __m128i cd = _mm_unpacklo_epi16(c, d);   // c0 d0 c1 d1 ...
  const __m128i low = _mm_unpacklo_epi32(ab, cd);   // a0 b0 c0 d0 a1 b1 c1 d1
  const __m128i high = _mm_unpackhi_epi32(ab, cd);  // a2 b2 c2 d2 a3 b3 c3 d3
  out[0] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(low));
  out[1] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_srli_si128(low, 8)));
  out[2] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(high));
  out[3] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_srli_si128(high, 8)));
}

TARVIK_AVX2_CODE void four_frames(const int16_t* const* ref, const int16_t* const* eval,
                                  int l_frame, double sig_out[4], double noise_out[4]) {
  __m256d sig_ener = _mm256_set1_pd(static_cast<double>(kCountStart));
  __m256d noise_ener = sig_ener;
  int i = 0;
  for (; i + 4 <= l_frame; i += 4) {
    __m256d r[4];
    __m256d e[4];
    four_samples_of_four(ref, i, r);
    four_samples_of_four(eval, i, e);
    for (int s = 0; s < 4; ++s) {
      sig_ener = _mm256_add_pd(sig_ener, _mm256_mul_pd(r[s], r[s]));
      const __m256d noise = _mm256_sub_pd(r[s], e[s]);
      noise_ener = _mm256_add_pd(noise_ener, _mm256_mul_pd(noise, noise));
    }
  }
  for (; i < l_frame; ++i) {
    const __m256d r = _mm256_setr_pd(ref[0][i], ref[1][i], ref[2][i], ref[3][i]);
    const __m256d e = _mm256_setr_pd(eval[0][i], eval[1][i], eval[2][i], eval[3][i]);
    sig_ener = _mm256_add_pd(sig_ener, _mm256_mul_pd(r, r));
    const __m256d noise = _mm256_sub_pd(r, e);
    noise_ener = _mm256_add_pd(noise_ener, _mm256_mul_pd(noise, noise));
  }
  _mm256_storeu_pd(sig_out, sig_ener);
  _mm256_storeu_pd(noise_out, noise_ener);
}
#endif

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

void seg_snr_frames(const int16_t* const* ref, const int16_t* const* eval, int count, int l_frame,
                    SegSnrFrame* out) {
#if defined(TARVIK_FRAMES_SIDE_BY_SIDE)
  // Lanes without a frame of their own repeat the first.
  const int16_t* ref4[4];
  const int16_t* eval4[4];
  for (int f = 0; f < 4; ++f) {
    ref4[f] = ref[f < count ? f : 0];
    eval4[f] = eval[f < count ? f : 0];
  }
  double sig_ener[4];
  double noise_ener[4];
  four_frames(ref4, eval4, l_frame, sig_ener, noise_ener);
  for (int f = 0; f < count; ++f) out[f] = frame_from_energies(sig_ener[f], noise_ener[f], l_frame);
#else
  for (int f = 0; f < count; ++f) out[f] = frame_figures(ref[f], eval[f], l_frame);
#endif
}

double frame_level_db(const float* samples, int l_frame) { return level_db(samples, l_frame); }

double frame_level_db(const int16_t* samples, int l_frame) { return level_db(samples, l_frame); }

double finish_seg_snr(const SegSnr& snr) {
  return static_cast<double>(snr.weighted_snr_sum) / static_cast<double>(snr.level_sum);
}

}  // namespace tarvik
