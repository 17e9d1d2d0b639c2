#include "analysis/real_fft.h"

#include <cmath>
#include <utility>

namespace tarvik {

namespace {

// 2 pi rounded to single precision (6.2831854820251465).
constexpr float kTwoPi = 6.28318530717958647692f;

// Cosine and sine of one angle, computed together where the library can.
inline void cos_sin(double angle, double& c, double& s) {
#if defined(__GLIBC__)
  sincos(angle, &s, &c);
#else
  c = std::cos(angle);
  s = std::sin(angle);
#endif
}

// Walks the index pairs (i, j) with j the bit reversal of i and i < j,
// calling swap(i, j) for each. The reversed index is counted up by adding
// one at its top bit and carrying downwards.
template <typename Swap>
inline void for_each_reversed_pair(int n, Swap swap) {
  int j = 0;
  for (int i = 0; i < n - 1; ++i) {
    if (i < j) swap(i, j);
    int k = n / 2;
    while (k <= j) {
      j -= k;
      k /= 2;
    }
    j += k;
  }
}

// Length-two butterflies: each pair becomes its sum and difference.
inline void pair_stage(float* x, int n) {
  for (int p = 0; p < n; p += 2) {
    const float a = x[p];
    const float b = x[p + 1];
    x[p] = a + b;
    x[p + 1] = a - b;
  }
}

// The twiddle-free terms of the group at i: the DC and Nyquist terms of the
// two halves combine into sum and difference; the quarter-span term has
// twiddle -i, so only its sign changes.
inline void group_ends(float* x, int i, int quarter, int half) {
  const float a = x[i];
  const float b = x[i + half];
  x[i] = a + b;
  x[i + half] = a - b;
  x[i + half + quarter] = -x[i + half + quarter];
}

// The butterfly of twiddle index j in the group at i, with c and s the
// cosine and sine of the twiddle's angle. A half-spectrum of real input
// holds Re in its lower and Im in its upper half, so the butterfly reads the
// real parts at i + j, i + H + j and the imaginary parts at i + H - j,
// i + G - j.
inline void butterfly(float* x, int i, int j, int half, int span, double c, double s) {
  float* const x1 = &x[i + j];
  float* const x2 = &x[i + half - j];
  float* const x3 = &x[i + half + j];
  float* const x4 = &x[i + span - j];
  const double v1 = *x1;
  const double v2 = *x2;
  const double v3 = *x3;
  const double v4 = *x4;

  // Odd half times the twiddle exp(-i angle): t1 is its real part (rounded
  // to single precision), -t2 its imaginary part.
  const double t1 = static_cast<float>(v3 * c + v4 * s);
  const double t2 = v3 * s - v4 * c;

  *x4 = static_cast<float>(v2 - t2);
  *x3 = static_cast<float>(-v2 - t2);
  *x2 = static_cast<float>(v1 - t1);
  *x1 = static_cast<float>(v1 + t1);
}

}  // namespace

void real_fft(float* x, int n, int m) {
  for_each_reversed_pair(n, [x](int i, int j) { std::swap(x[i], x[j]); });
  pair_stage(x, n);

  // Stage r combines pairs of half-spectra of span H into spectra of span G.
  for (int r = 2; r <= m; ++r) {
    const int quarter = 1 << (r - 2);
    const int half = 1 << (r - 1);
    const int span = 1 << r;
    const float step = kTwoPi / static_cast<float>(span);  // exact: span is 2^r

    for (int i = 0; i < n; i += span) {
      group_ends(x, i, quarter, half);
      double angle = step;
      for (int j = 1; j < quarter; ++j) {
        double c;
        double s;
        cos_sin(angle, c, s);
        angle += step;
        butterfly(x, i, j, half, span, c, s);
      }
    }
  }
}

void real_fft_pair(float* ref, float* eval, int n, int m) {
  for_each_reversed_pair(n, [ref, eval](int i, int j) {
    std::swap(ref[i], ref[j]);
    std::swap(eval[i], eval[j]);
  });
  pair_stage(ref, n);
  pair_stage(eval, n);

  // The same stages, groups and angles as the single transform; each
  // twiddle is evaluated once and serves the same butterfly of both.
  for (int r = 2; r <= m; ++r) {
    const int quarter = 1 << (r - 2);
    const int half = 1 << (r - 1);
    const int span = 1 << r;
    const float step = kTwoPi / static_cast<float>(span);  // exact: span is 2^r

    for (int i = 0; i < n; i += span) {
      group_ends(ref, i, quarter, half);
      group_ends(eval, i, quarter, half);
      double angle = step;
      for (int j = 1; j < quarter; ++j) {
        double c;
        double s;
        cos_sin(angle, c, s);
        angle += step;
        butterfly(ref, i, j, half, span, c, s);
        butterfly(eval, i, j, half, span, c, s);
      }
    }
  }
}

}  // namespace tarvik
