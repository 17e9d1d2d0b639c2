// In-place real FFT: radix-2 decimation in time, specialised for real input.
//
// real_fft(x, n, m) replaces the n real samples x[0..n-1] by their forward,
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
// Preconditions (not checked): n is a power of two, n >= 2, m = log2(n), and
// x holds at least n floats. Entries from n upward are not touched. The
// routine keeps no state, uses no table and allocates nothing.
//
// Every stored value is computed in double precision from single-precision
// operands and rounded to single precision when stored. The twiddle angles
// are j * e with e = 2 pi / G formed from the single-precision 2 pi, and their
// cosine and sine are evaluated anew for every twiddle of every group.
//
// real_fft_pair(ref, eval, pair, n, m) transforms two windows of the same
// size together and leaves both spectra interleaved in pair: entry t of the
// reference spectrum at pair[2t], of the evaluated one at pair[2t + 1].
// Each lane holds exactly the bits that real_fft would have stored for its
// input, in the same packed layout. Both lanes go through the stages side by
// side, so each twiddle's cosine and sine, evaluated once from the same
// angle as in real_fft, serve the same butterfly of both; the bit reversal
// and the first two stages are one pass from the inputs into pair. ref and
// eval hold n floats and are only read; pair holds 2n floats and overlaps
// neither. Preconditions on n and m as for real_fft.
#pragma once

namespace tarvik {

void real_fft(float* x, int n, int m);

void real_fft_pair(const float* ref, const float* eval, float* pair, int n, int m);

}  // namespace tarvik
