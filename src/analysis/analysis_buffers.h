// Sample buffers and the analysis window.
//
// Each signal has a sliding SignalBuffer holding the current frame together
// with the history and look-ahead its analysis window needs, and a
// SpectrumBuffer into which the windowed samples are placed and transformed.
// The window of l_fft samples is centred on the current frame of l_frame
// samples: a longer window reaches into earlier and later samples, a shorter
// one covers the middle of the frame.
//
// Layout of a SignalBuffer (both buffers always share it):
//   [0, l_hist)              history, read before the newest frame
//   [l_hist, l_buf)          the newest l_frame samples
//   [frame_start, +l_frame)  the current frame
//   [win_start, +l_fft)      the analysis window
//   [l_buf, 4096)            never used (nor cleared)
#pragma once

#include <array>
#include <cstdint>

#include "analysis/limits.h"
#include "analysis/real_fft.h"

namespace tarvik {

using SignalBuffer = std::array<float, kBufferSize>;
using SpectrumBuffer = std::array<float, kBufferSize>;

// Positions derived once from l_frame and l_fft.
struct BufferGeometry {
  int l_frame = 0;
  int l_fft = 0;
  int l_buf = 0;        // max(l_fft, l_frame)
  int ctr_offset = 0;   // (l_fft - l_frame) / 2, truncated toward zero
  int l_hist = 0;       // l_buf - l_frame
  int frame_start = 0;  // max(ctr_offset, 0)
  int win_start = 0;    // max(-ctr_offset, 0)
  int l_preroll = 0;    // samples read ahead of the first frame
};

BufferGeometry derive_geometry(int16_t l_frame, int16_t l_fft);

// Default frame length: 20 ms, Fs x 0.02 + 0.5 truncated, with the
// single-precision 0.02 and the product and sum in double precision; 0 when
// Fs gives no length a frame can have.
int16_t default_frame_length(float Fs);

// Transform order and size for a window length.
struct TransformSize {
  int log2_n_fft = 0;   // 2..12 in a run
  int n_fft = 1;        // smallest power of two not below l_fft
  float bin_width = 0;  // Fs / n_fft, Hz
};

TransformSize derive_transform_size(int16_t l_fft, float Fs);

// Array routines: source first, destination, then count; a count of 0 or
// less does nothing.
void set_zero(float* dst, int n);
// Copies upward from index 0, so a source lying after its destination may
// overlap it.
void copy_samples(const float* src, float* dst, int n);
// Exact conversion of 16-bit samples to floats.
void pcm16_to_float(const int16_t* src, float* dst, int n);

// Everything the spectral analysis keeps for a run. Too large for the stack
// of a small thread; the run holds it in one heap allocation made at set-up.
// The arrays are left uninitialised here: prepare_analysis clears the part
// of each that the run's sizes use, and nothing reads beyond it.
struct AnalysisBuffers {
  BufferGeometry geometry;
  TransformSize transform;
  SignalBuffer ref_signal;
  SignalBuffer eval_signal;
  SpectrumBuffer ref_spectrum;
  SpectrumBuffer eval_spectrum;
  std::array<float, kBufferSize> ham_win;
  // Both windows interleaved, the working array of the pair transform.
  std::array<float, 2 * kBufferSize> pair_work;
  // The cosines and sines of the transform's twiddles.
  TwiddleTable twiddles;

  // The current frames, l_frame samples each.
  const float* ref_frame() const { return ref_signal.data() + geometry.frame_start; }
  const float* eval_frame() const { return eval_signal.data() + geometry.frame_start; }
};

// Derives the geometry and the transform size from the final l_frame and
// l_fft, clears the SignalBuffers up to l_buf and the SpectrumBuffers up to
// n_fft, and builds the symmetric Hamming window of l_fft points and the
// transform's twiddle table.
void prepare_analysis(AnalysisBuffers& buffers, int16_t l_frame, int16_t l_fft, float Fs);

// Places the l_preroll samples that the first window needs beyond the first
// frame at positions [frame_start, l_hist) of each signal.
void place_preroll(AnalysisBuffers& buffers, const int16_t* ref_pcm, const int16_t* eval_pcm);

// Places the newest frame of each signal at [l_hist, l_buf).
void store_frame(AnalysisBuffers& buffers, const int16_t* eval_pcm, const int16_t* ref_pcm);

// For a frame that is not analysed: places only the samples of the newest
// frame that advance_buffers keeps as history (frame samples from
// l_frame - l_hist on; none when l_hist = 0). The positions it leaves out
// are shifted out unread, so after advance_buffers both SignalBuffers hold
// what store_frame would have left.
void store_frame_history(AnalysisBuffers& buffers, const int16_t* eval_pcm,
                         const int16_t* ref_pcm);

// Windows the analysis window of one signal buffer laid out as a
// SignalBuffer (l_buf samples from `signal`) into out, zero-filled to n_fft.
void window_signal(const AnalysisBuffers& buffers, const float* signal, float* out);
// The same from 16-bit samples, each converted exactly before it is
// weighted: the bits of converting the buffer first.
void window_signal(const AnalysisBuffers& buffers, const int16_t* signal, float* out);
// The same eight samples at a time in 256-bit lanes (the same bits). Needs
// the CPU's AVX2 (lanes_available() says kFourLane).
void window_signal_wide(const AnalysisBuffers& buffers, const int16_t* signal, float* out);

// Copies lane `lane` of `lanes` interleaved arrays of n entries into out (the
// values move unchanged).
void split_lane(const float* work, int lanes, int lane, float* out, int n);
// Copies the four lanes of four interleaved arrays of n entries into out[0..3].
void split_four_lanes(const float* work, float* const out[4], int n);
// Copies the eight lanes of eight interleaved arrays of n entries into
// out[0..7].
void split_eight_lanes(const float* work, float* const out[8], int n);

// Windows both analysis windows, zero-fills them to n_fft and transforms
// them into packed spectra in the SpectrumBuffers: the bits of windowing
// each into its SpectrumBuffer and calling real_fft on the reference and
// then on the evaluated one, done as one pair transform through `lanes`.
void window_and_transform(AnalysisBuffers& buffers, LanePath lanes = LanePath::kTwoLane);

// Slides both SignalBuffers on by l_frame, keeping the newest l_hist samples.
void advance_buffers(AnalysisBuffers& buffers);

}  // namespace tarvik
