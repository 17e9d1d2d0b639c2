/*
 * Prepares frames of two signals for spectral analysis by placing samples in sliding buffers,
 * weighting them with a Hamming window and turning them into spectra. prepare_analysis comes
 * first, because the other steps on AnalysisBuffers read the geometry, window and twiddles it
 * derives. place_preroll then fills the gap before the first stored frame. After that each frame
 * is stored, optionally windowed and transformed, and shifted into history by advance_buffers. The
 * split routines undo the interleaving that the multi-lane transforms leave in their work array.
 */
#include "analysis/analysis_buffers.h"

#include <cmath>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
// The wide windowing is compiled for AVX2 by itself and called only where
// the CPU has it.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && defined(__SSE2__)
#define TARVIK_WIDE_WINDOW 1
#include <immintrin.h>
#define TARVIK_AVX2_CODE __attribute__((target("avx2")))
#endif

#include "analysis/real_fft.h"

namespace tarvik {

// With l_frame 160 and l_fft 256, l_buf is 256, ctr_offset 48, l_hist 96, frame_start 48 and
// l_preroll 48. With l_frame 320 and l_fft 256 the offset is -32, so win_start is 32 and there is
// neither history nor preroll. When the difference is odd and positive, the extra sample falls
// after the frame: 160 and 255 give 47 before and 48 after.
BufferGeometry derive_geometry(int16_t l_frame, int16_t l_fft) {
  BufferGeometry g;
  g.l_frame = l_frame;
  g.l_fft = l_fft;
  g.l_buf = l_fft > l_frame ? l_fft : l_frame;
  g.ctr_offset = (l_fft - l_frame) / 2;  // C++ division truncates toward zero
  g.l_hist = g.l_buf - g.l_frame;
  g.frame_start = g.ctr_offset >= 0 ? g.ctr_offset : 0;
  g.win_start = g.ctr_offset < 0 ? -g.ctr_offset : 0;
  g.l_preroll = g.l_hist > 0 ? g.l_hist - g.frame_start : 0;
  return g;
}

int16_t default_frame_length(float Fs) {
  const double length = static_cast<double>(Fs) * static_cast<double>(0.02f) + 0.5;
  // Written as a negated range so that NaN also returns 0, and tested before the cast because
  // converting an out-of-range value to int16_t is undefined. The single-precision 0.02 lies just
  // below 0.02, so 11025 Hz gives slightly under 221 and truncates to 220.
  if (!(length >= 0.0 && length < 32768.0)) return 0;
  return static_cast<int16_t>(length);
}

// Needs l_fft of at least 1, as the logarithm takes l_fft - 0.5. A length of 256 gives about
// 7.997, truncated to 7 and raised to 8, so n_fft is 256; 257 gives about 8.003, hence 9 and 512.
TransformSize derive_transform_size(int16_t l_fft, float Fs) {
  TransformSize size;
  // The 0.5 offset keeps an exact power of two from being doubled.
  size.log2_n_fft =
      static_cast<int>(std::log(static_cast<double>(l_fft) - 0.5) / std::log(2.0)) + 1;
  size.n_fft = 1;
  for (int i = 0; i < size.log2_n_fft; ++i) size.n_fft *= 2;
  size.bin_width = static_cast<float>(static_cast<double>(Fs) / size.n_fft);
  return size;
}

void set_zero(float* dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = 0.0f;
}

void copy_samples(const float* src, float* dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = src[i];
}

void pcm16_to_float(const int16_t* src, float* dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

void prepare_analysis(AnalysisBuffers& buffers, int16_t l_frame, int16_t l_fft_setting,
                      float Fs) {
  buffers.geometry = derive_geometry(l_frame, l_fft_setting);
  buffers.transform = derive_transform_size(l_fft_setting, Fs);

  // Only the positions the run's sizes reach: the history before the first
  // frame is silence, and the spectra read nothing beyond n_fft.
  const int l_buf = buffers.geometry.l_buf;
  const int n_fft = buffers.transform.n_fft;
  set_zero(buffers.ref_signal.data(), l_buf);
  set_zero(buffers.eval_signal.data(), l_buf);
  set_zero(buffers.ref_spectrum.data(), n_fft);
  set_zero(buffers.eval_spectrum.data(), n_fft);

  // Symmetric Hamming window, 0.54 - 0.46 cos(2 pi k / (l_fft - 1)), with the
  // double-precision 6.2831853 for 2 pi, the step rounded to single precision
  // and the single-precision 0.54 and 0.46.
  const int l_fft = buffers.geometry.l_fft;
  // The divisor l_fft - 1 puts the last point a full turn from the first, so both ends weigh about
  // 0.08. It also means l_fft must be at least 2.
  const float step = static_cast<float>(6.2831853 / static_cast<double>(l_fft - 1));
  for (int k = 0; k < l_fft; ++k) {
    const double angle = static_cast<double>(k) * static_cast<double>(step);
    buffers.ham_win[static_cast<size_t>(k)] = static_cast<float>(
        static_cast<double>(0.54f) - static_cast<double>(0.46f) * std::cos(angle));
  }
  // The transform takes its size from this table, so it must be rebuilt whenever n_fft changes.
  buffers.twiddles = make_twiddle_table(n_fft, buffers.transform.log2_n_fft);
}

// For l_frame 160 and l_fft 256 this fills [48, 96), store_frame then fills [96, 256), and [0, 48)
// stays silent from prepare_analysis. The reference comes first here but second in store_frame;
// both pointers have the same type, so the compiler cannot catch a swap.
void place_preroll(AnalysisBuffers& buffers, const int16_t* ref_pcm, const int16_t* eval_pcm) {
  const BufferGeometry& g = buffers.geometry;
  if (g.l_hist <= 0) return;
  pcm16_to_float(ref_pcm, buffers.ref_signal.data() + g.frame_start, g.l_preroll);
  pcm16_to_float(eval_pcm, buffers.eval_signal.data() + g.frame_start, g.l_preroll);
}

void store_frame(AnalysisBuffers& buffers, const int16_t* eval_pcm, const int16_t* ref_pcm) {
  const BufferGeometry& g = buffers.geometry;
  pcm16_to_float(eval_pcm, buffers.eval_signal.data() + g.l_hist, g.l_frame);
  pcm16_to_float(ref_pcm, buffers.ref_signal.data() + g.l_hist, g.l_frame);
}

void store_frame_history(AnalysisBuffers& buffers, const int16_t* eval_pcm,
                         const int16_t* ref_pcm) {
  const BufferGeometry& g = buffers.geometry;
  // With l_frame 320 and l_hist 192, first is 128 and the 192 samples land at [320, 512), exactly
  // the range advance_buffers moves to the front. A frame no longer than the history is stored
  // whole.
  const int first = g.l_frame > g.l_hist ? g.l_frame - g.l_hist : 0;
  const int count = g.l_frame - first;
  pcm16_to_float(eval_pcm + first, buffers.eval_signal.data() + g.l_hist + first, count);
  pcm16_to_float(ref_pcm + first, buffers.ref_signal.data() + g.l_hist + first, count);
}

namespace {

template <typename Sample>
void window_samples(const AnalysisBuffers& buffers, const Sample* signal, float* out) {
  const BufferGeometry& g = buffers.geometry;
  const Sample* const x = signal + g.win_start;
  const float* const win = buffers.ham_win.data();
  for (int k = 0; k < g.l_fft; ++k) out[k] = static_cast<float>(x[k]) * win[k];
  for (int k = g.l_fft; k < buffers.transform.n_fft; ++k) out[k] = 0.0f;
}

}  // namespace

void window_signal(const AnalysisBuffers& buffers, const float* signal, float* out) {
  window_samples(buffers, signal, out);
}

void window_signal(const AnalysisBuffers& buffers, const int16_t* signal, float* out) {
  window_samples(buffers, signal, out);
}

#if defined(TARVIK_WIDE_WINDOW)
TARVIK_AVX2_CODE void window_signal_wide(const AnalysisBuffers& buffers, const int16_t* signal,
                                         float* out) {
  const BufferGeometry& g = buffers.geometry;
  const int16_t* const x = signal + g.win_start;
  const float* const win = buffers.ham_win.data();
  int k = 0;
  // Eight samples per step: each 16-bit value widened to 32 bits and
  // converted exactly, then weighted.
  for (; k + 8 <= g.l_fft; k += 8) {
    const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
    const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(samples));
    _mm256_storeu_ps(out + k, _mm256_mul_ps(values, _mm256_loadu_ps(win + k)));
  }
  for (; k < g.l_fft; ++k) out[k] = static_cast<float>(x[k]) * win[k];
  const int n_fft = buffers.transform.n_fft;
  for (; k + 8 <= n_fft; k += 8) _mm256_storeu_ps(out + k, _mm256_setzero_ps());
  for (; k < n_fft; ++k) out[k] = 0.0f;
}
#else
void window_signal_wide(const AnalysisBuffers& buffers, const int16_t* signal, float* out) {
  window_samples(buffers, signal, out);
}
#endif

void split_lane(const float* work, int lanes, int lane, float* out, int n) {
  int k = 0;
#if defined(__SSE2__)
  if (lanes == 2) {
    // Four entries of both lanes per step: r0 e0 r1 e1 | r2 e2 r3 e3.
    for (; k + 4 <= n; k += 4) {
      const __m128 a = _mm_loadu_ps(work + 2 * k);
      const __m128 b = _mm_loadu_ps(work + 2 * k + 4);
      // The first mask takes elements 0 and 2 of a, then of b, giving r0 r1 r2 r3; the second
      // takes elements 1 and 3, giving e0 e1 e2 e3.
      _mm_storeu_ps(out + k, lane == 0 ? _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))
                                       : _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
  }
#endif
  // Finishes the last n mod 4 entries, or does the whole copy when lanes is not 2 or SSE2 is
  // absent.
  for (; k < n; ++k) out[k] = work[lanes * k + lane];
}

void split_four_lanes(const float* work, float* const out[4], int n) {
  int k = 0;
#if defined(__SSE2__)
  // Four entries of the four lanes per step, a 4 x 4 transpose.
  for (; k + 4 <= n; k += 4) {
    __m128 e0 = _mm_loadu_ps(work + 4 * k);
    __m128 e1 = _mm_loadu_ps(work + 4 * k + 4);
    __m128 e2 = _mm_loadu_ps(work + 4 * k + 8);
    __m128 e3 = _mm_loadu_ps(work + 4 * k + 12);
    // Before this each register holds one entry of all four lanes; afterwards each holds four
    // consecutive entries of one lane.
    _MM_TRANSPOSE4_PS(e0, e1, e2, e3);
    _mm_storeu_ps(out[0] + k, e0);
    _mm_storeu_ps(out[1] + k, e1);
    _mm_storeu_ps(out[2] + k, e2);
    _mm_storeu_ps(out[3] + k, e3);
  }
#endif
  for (; k < n; ++k) {
    for (int lane = 0; lane < 4; ++lane) out[lane][k] = work[4 * k + lane];
  }
}

void split_eight_lanes(const float* work, float* const out[8], int n) {
  int k = 0;
#if defined(__SSE2__)
  // Four entries of the eight lanes per step: a 4 x 4 transpose of lanes
  // 0..3 and one of lanes 4..7.
  for (; k + 4 <= n; k += 4) {
    // Consecutive entries lie 8 floats apart, and half selects the lower or upper four lanes
    // within each.
    for (int half = 0; half < 8; half += 4) {
      __m128 e0 = _mm_loadu_ps(work + 8 * k + half);
      __m128 e1 = _mm_loadu_ps(work + 8 * k + 8 + half);
      __m128 e2 = _mm_loadu_ps(work + 8 * k + 16 + half);
      __m128 e3 = _mm_loadu_ps(work + 8 * k + 24 + half);
      _MM_TRANSPOSE4_PS(e0, e1, e2, e3);
      _mm_storeu_ps(out[half] + k, e0);
      _mm_storeu_ps(out[half + 1] + k, e1);
      _mm_storeu_ps(out[half + 2] + k, e2);
      _mm_storeu_ps(out[half + 3] + k, e3);
    }
  }
#endif
  for (; k < n; ++k) {
    for (int lane = 0; lane < 8; ++lane) out[lane][k] = work[8 * k + lane];
  }
}

void window_and_transform(AnalysisBuffers& buffers, LanePath lanes) {
  const TransformSize& t = buffers.transform;
  float* const ref_out = buffers.ref_spectrum.data();
  float* const eval_out = buffers.eval_spectrum.data();

  // Windowing and zero fill of each SpectrumBuffer, both transforms at once,
  // then each spectrum back into its own array, where the measures read it.
  window_signal(buffers, buffers.ref_signal.data(), ref_out);
  window_signal(buffers, buffers.eval_signal.data(), eval_out);
  float* const pair = buffers.pair_work.data();
  // The inputs are only read and the result goes to pair, so the spectrum arrays can serve as
  // windowing scratch first and receive the results afterwards.
  real_fft_pair(ref_out, eval_out, pair, buffers.twiddles, lanes);
  // Lane 0 is the reference because it is passed first to real_fft_pair.
  split_lane(pair, 2, 0, ref_out, t.n_fft);
  split_lane(pair, 2, 1, eval_out, t.n_fft);
}

// Call this once the current frame has been used, since it overwrites the front of both buffers.
// Without history there is nothing to keep: the next store_frame replaces all of [0, l_buf).
void advance_buffers(AnalysisBuffers& buffers) {
  const BufferGeometry& g = buffers.geometry;
  if (g.l_hist <= 0) return;
  // The ranges overlap when l_hist exceeds l_frame, so the upward copy order matters. With l_frame
  // 160 and l_hist 352, position 160 is read for position 0 before it is itself overwritten.
  copy_samples(buffers.ref_signal.data() + g.l_frame, buffers.ref_signal.data(), g.l_hist);
  copy_samples(buffers.eval_signal.data() + g.l_frame, buffers.eval_signal.data(), g.l_hist);
}

}  // namespace tarvik
