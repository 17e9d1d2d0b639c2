#include "analysis/real_fft.h"

#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// The pair transform keeps the two signals interleaved, entry t of the
// reference at pair[2t] and of the evaluated signal at pair[2t + 1], so that
// one butterfly of both is one set of two-lane operations. Each lane does
// exactly the scalar arithmetic of real_fft: double-precision products and
// sums of single-precision operands, rounded to single precision where
// real_fft rounds, and no fused multiply-add.
#if defined(__SSE2__)
using Lanes = __m128d;

// Entries p[0], p[1] widened to double precision (exact).
inline Lanes load_lanes(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
// Both lanes rounded to single precision and stored at p[0], p[1].
inline void store_lanes(float* p, Lanes v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
}
inline Lanes broadcast(double v) { return _mm_set1_pd(v); }
inline Lanes add(Lanes a, Lanes b) { return _mm_add_pd(a, b); }
inline Lanes sub(Lanes a, Lanes b) { return _mm_sub_pd(a, b); }
inline Lanes mul(Lanes a, Lanes b) { return _mm_mul_pd(a, b); }
// Sign flip, as the scalar unary minus (not 0 - v, which differs at zero).
inline Lanes negate(Lanes v) { return _mm_xor_pd(v, _mm_set1_pd(-0.0)); }
inline Lanes round_to_float(Lanes v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); }
#else
struct Lanes {
  double r;
  double e;
};

inline Lanes load_lanes(const float* p) { return {p[0], p[1]}; }
inline void store_lanes(float* p, Lanes v) {
  p[0] = static_cast<float>(v.r);
  p[1] = static_cast<float>(v.e);
}
inline Lanes broadcast(double v) { return {v, v}; }
inline Lanes add(Lanes a, Lanes b) { return {a.r + b.r, a.e + b.e}; }
inline Lanes sub(Lanes a, Lanes b) { return {a.r - b.r, a.e - b.e}; }
inline Lanes mul(Lanes a, Lanes b) { return {a.r * b.r, a.e * b.e}; }
inline Lanes negate(Lanes v) { return {-v.r, -v.e}; }
inline Lanes round_to_float(Lanes v) {
  return {static_cast<float>(v.r), static_cast<float>(v.e)};
}
#endif

// Entry t of the interleaved pair array: both lanes.
inline float* entry(float* pair, int t) { return pair + 2 * t; }

// group_ends of both lanes: single-precision sums and a sign change.
inline void pair_group_ends(float* pair, int i, int quarter, int half) {
  float* const a = entry(pair, i);
  float* const b = entry(pair, i + half);
  float* const q = entry(pair, i + half + quarter);
  for (int lane = 0; lane < 2; ++lane) {
    const float va = a[lane];
    const float vb = b[lane];
    a[lane] = va + vb;
    b[lane] = va - vb;
    q[lane] = -q[lane];
  }
}

// butterfly of both lanes with the one twiddle (c, s).
inline void pair_butterfly(float* pair, int i, int j, int half, int span, Lanes c, Lanes s) {
  float* const x1 = entry(pair, i + j);
  float* const x2 = entry(pair, i + half - j);
  float* const x3 = entry(pair, i + half + j);
  float* const x4 = entry(pair, i + span - j);
  const Lanes v1 = load_lanes(x1);
  const Lanes v2 = load_lanes(x2);
  const Lanes v3 = load_lanes(x3);
  const Lanes v4 = load_lanes(x4);

  const Lanes t1 = round_to_float(add(mul(v3, c), mul(v4, s)));
  const Lanes t2 = sub(mul(v3, s), mul(v4, c));

  store_lanes(x4, sub(v2, t2));
  store_lanes(x3, sub(negate(v2), t2));
  store_lanes(x2, sub(v1, t1));
  store_lanes(x1, add(v1, t1));
}

// Stages first .. m of both lanes: the stages, groups and angles of
// real_fft, each twiddle evaluated once for both.
void pair_stages(float* pair, int n, int m, int first) {
  for (int r = first; r <= m; ++r) {
    const int quarter = 1 << (r - 2);
    const int half = 1 << (r - 1);
    const int span = 1 << r;
    const float step = kTwoPi / static_cast<float>(span);  // exact: span is 2^r

    for (int i = 0; i < n; i += span) {
      pair_group_ends(pair, i, quarter, half);
      double angle = step;
      for (int j = 1; j < quarter; ++j) {
        double c;
        double s;
        cos_sin(angle, c, s);
        angle += step;
        pair_butterfly(pair, i, j, half, span, broadcast(c), broadcast(s));
      }
    }
  }
}

// Walks p = 0 .. count - 1 with the bit reversal of p over log2(count)
// bits, calling visit(p, reversed); count is a power of two.
template <typename Visit>
inline void for_each_reversed_index(int count, Visit visit) {
  int j = 0;
  for (int p = 0; p < count; ++p) {
    visit(p, j);
    int k = count / 2;
    while (k > 0 && k <= j) {
      j -= k;
      k /= 2;
    }
    j += k;
  }
}

}  // namespace

void real_fft_pair(const float* ref, const float* eval, float* pair, int n, int m) {
  if (n < 4) {
    // One length-two butterfly (n = 2: no reversal, no further stage).
    for (int lane = 0; lane < 2; ++lane) {
      const float* const x = lane == 0 ? ref : eval;
      const float a = x[0];
      const float b = x[1];
      pair[lane] = a + b;
      pair[2 + lane] = a - b;
    }
    return;
  }

  // After the bit reversal, entries 4q .. 4q + 3 hold input entries r,
  // r + n/2, r + n/4 and r + 3n/4, where r is q reversed over m - 2 bits
  // (the two low bits of 4q + d, reversed, become the two top bits). So the
  // bit reversal, the length-two butterflies and the twiddle-free stage of
  // span four are one pass that reads the inputs where the reversal puts
  // them and writes the pair array in order, with the operations of the
  // separate passes in the same order.
  const int quarter = n / 4;
  for_each_reversed_index(quarter, [&](int q, int r) {
    float* const out = entry(pair, 4 * q);
    for (int lane = 0; lane < 2; ++lane) {
      const float* const x = lane == 0 ? ref : eval;
      const float w0 = x[r];
      const float w1 = x[r + 2 * quarter];
      const float w2 = x[r + quarter];
      const float w3 = x[r + 3 * quarter];
      // Length-two butterflies.
      const float e0 = w0 + w1;
      const float e1 = w0 - w1;
      const float e2 = w2 + w3;
      const float e3 = w2 - w3;
      // Span four: sum and difference of the constant terms, the Nyquist
      // term of the first half kept, the sign of the quarter-span term
      // changed.
      out[lane] = e0 + e2;
      out[2 + lane] = e1;
      out[4 + lane] = e0 - e2;
      out[6 + lane] = -e3;
    }
  });
  pair_stages(pair, n, m, 3);
}

}  // namespace tarvik
