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

// Reorders x into bit-reversed index order; the values move unchanged.
void bit_reverse(float* x, int n) {
  int j = 0;
  for (int i = 0; i < n - 1; ++i) {
    if (i < j) std::swap(x[i], x[j]);
    int k = n / 2;
    while (k <= j) {
      j -= k;
      k /= 2;
    }
    j += k;
  }
}

}  // namespace

void real_fft(float* x, int n, int m) {
  bit_reverse(x, n);

  // Length-two butterflies: each pair becomes its sum and difference.
  for (int p = 0; p < n; p += 2) {
    const float a = x[p];
    const float b = x[p + 1];
    x[p] = a + b;
    x[p + 1] = a - b;
  }

  // Stage r combines pairs of half-spectra of span H into spectra of span G.
  // A half-spectrum of real input holds Re in its lower and Im in its upper
  // half, so each butterfly reads the real parts at i + j, i + H + j and the
  // imaginary parts at i + H - j, i + G - j.
  for (int r = 2; r <= m; ++r) {
    const int quarter = 1 << (r - 2);
    const int half = 1 << (r - 1);
    const int span = 1 << r;
    const float step = kTwoPi / static_cast<float>(span);  // exact: span is 2^r

    for (int i = 0; i < n; i += span) {
      // DC and Nyquist terms of the two halves combine without a twiddle.
      const float a = x[i];
      const float b = x[i + half];
      x[i] = a + b;
      x[i + half] = a - b;
      // The quarter-span term has twiddle -i: only its sign changes.
      x[i + half + quarter] = -x[i + half + quarter];

      double angle = step;
      for (int j = 1; j < quarter; ++j) {
        float* const x1 = &x[i + j];
        float* const x2 = &x[i + half - j];
        float* const x3 = &x[i + half + j];
        float* const x4 = &x[i + span - j];
        const double v1 = *x1;
        const double v2 = *x2;
        const double v3 = *x3;
        const double v4 = *x4;

        double c;
        double s;
        cos_sin(angle, c, s);
        angle += step;

        // Odd half times the twiddle exp(-i angle): t1 is its real part
        // (rounded to single precision), -t2 its imaginary part.
        const double t1 = static_cast<float>(v3 * c + v4 * s);
        const double t2 = v3 * s - v4 * c;

        *x4 = static_cast<float>(v2 - t2);
        *x3 = static_cast<float>(-v2 - t2);
        *x2 = static_cast<float>(v1 - t1);
        *x1 = static_cast<float>(v1 + t1);
      }
    }
  }
}

}  // namespace tarvik
