// In-place real FFT: radix-2 decimation in time, specialised for real input.
//
// real_fft(x, table) replaces the n real samples x[0..n-1] by their forward,
// unnormalised DFT  X(k) = sum_t x(t) exp(-2 pi i t k / n)  in the packed
// spectrum layout:
//
//   x[0]          X(0)          (real)
//   x[k]          Re X(k)       1 <= k <= n/2 - 1
//   x[n/2]        X(n/2)        (real)
//   x[n - k]      Im X(k)       1 <= k <= n/2 - 1
//
// Im X(0) and Im X(n/2) are zero for real input and are not stored; the bins
// above n/2 are the conjugates of those below. A constant input c gives
// x[0] = n c; sin(2 pi k0 t / n) gives x[n - k0] = -n/2.
//
// n is the table's size (a power of two, n >= 2) and x holds at least n
// floats; entries from n upward are not touched. Nothing is allocated.
//
// Every stored value is computed in double precision from single-precision
// operands and rounded to single precision when stored. The twiddle angles
// of stage r (span G = 2^r) are j * e with e = 2 pi / G formed from the
// single-precision 2 pi, reached by adding e to itself j - 1 times in double
// precision. They are the same in every group of the stage and in every
// frame, so the table holds their cosines and sines, evaluated once by the
// same library call: the table-driven transforms give the bits of
// real_fft_reference, which evaluates every twiddle of every group anew.
//
// real_fft_pair(ref, eval, pair, table, lanes) transforms two windows of the
// table's size together and leaves both spectra interleaved in pair: entry t
// of the reference spectrum at pair[2t], of the evaluated one at
// pair[2t + 1]. Each lane holds exactly the bits that real_fft would have
// stored for its input, in the same packed layout. ref and eval hold n
// floats and are only read; pair holds 2n floats and overlaps neither.
//
// real_fft_quad(inputs, quad, table) does the same for four windows (two
// frames' reference and evaluated windows) in 256-bit lanes: entry t of
// input w at quad[4t + w]. It needs the CPU's AVX2 (see lanes_available);
// quad holds 4n floats.
//
// real_fft_oct(inputs, oct, table) does the same for eight windows (four
// frames' reference and evaluated windows) in 512-bit lanes: entry t of
// input w at oct[8t + w]. It needs the CPU's AVX-512 foundation
// instructions and the system's support of their registers (see
// lanes_available); oct holds 8n floats.
#pragma once

#include <array>
#include <vector>

namespace tarvik {

// Cosines and sines of the twiddles of every stage of one transform size.
struct TwiddleTable {
  int n = 0;  // transform size, a power of two >= 2
  int m = 0;  // log2(n)
  // Stage r >= 3 holds twiddles j = 1 .. 2^(r-2) - 1 at first[r] + j - 1
  // (stages 1 and 2 need none).
  std::vector<double> cos;
  std::vector<double> sin;
  std::array<int, 16> first{};
};

// Fills the table of size n = 2^m (1 <= m <= 15).
TwiddleTable make_twiddle_table(int n, int m);

// The table of size 2^m cut from one of a larger size: a stage's twiddles
// do not depend on the transform size, so these are the first stages of
// `larger`, the bits make_twiddle_table(2^m, m) gives (m <= larger.m).
TwiddleTable first_twiddle_stages(const TwiddleTable& larger, int m);

// The width of arithmetic a pair of spectra goes through. Every path gives
// the same bits; they differ only in how many values one instruction works on.
enum class LanePath {
  kPlain,     // one value at a time
  kTwoLane,   // 128-bit lanes (SSE2): both windows of a frame side by side
  kFourLane,  // 256-bit lanes (AVX2): two frames' windows side by side
  kEightLane,  // 512-bit lanes (AVX-512F): four frames' windows side by side
};

// The widest path this CPU runs, at most `ceiling`. Without a ceiling the
// answer is at most kFourLane, so that `lanes_available() == kFourLane`
// keeps telling whether real_fft_quad runs; a caller that also takes the
// eight lanes asks with the ceiling kEightLane.
LanePath lanes_available(LanePath ceiling = LanePath::kFourLane);

// The transform with every twiddle evaluated anew: the reference the table
// is checked against (n = 2^m).
void real_fft_reference(float* x, int n, int m);

void real_fft(float* x, const TwiddleTable& table);

// lanes is kPlain or kTwoLane (kFourLane and kEightLane are taken as
// kTwoLane).
void real_fft_pair(const float* ref, const float* eval, float* pair, const TwiddleTable& table,
                   LanePath lanes = LanePath::kTwoLane);

// Precondition: lanes_available() == LanePath::kFourLane.
void real_fft_quad(const float* const inputs[4], float* quad, const TwiddleTable& table);

// Precondition: lanes_available(LanePath::kEightLane) == LanePath::kEightLane.
void real_fft_oct(const float* const inputs[8], float* oct, const TwiddleTable& table);

}  // namespace tarvik
