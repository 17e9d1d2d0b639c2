#include "analysis/real_fft.h"

#include <cmath>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The four- and eight-lane paths are compiled for AVX2 and AVX-512F
// function by function and chosen at run time, so the rest of the program
// runs on any x86-64.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && defined(__SSE2__)
#define TARVIK_FOUR_LANES 1
#define TARVIK_EIGHT_LANES 1
#include <immintrin.h>
#define TARVIK_AVX2_CODE __attribute__((target("avx2")))
#define TARVIK_AVX512_CODE __attribute__((target("avx512f")))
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

// The angle step of stage r: 2 pi / 2^r in single precision (exact: the
// divisor is a power of two).
inline float stage_step(int r) { return kTwoPi / static_cast<float>(1 << r); }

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

// The stages of the single transform, with the twiddles of stage r given by
// twiddle(r, j, c, s).
template <typename Twiddle>
inline void single_transform(float* x, int n, int m, Twiddle twiddle) {
  for_each_reversed_pair(n, [x](int i, int j) { std::swap(x[i], x[j]); });
  pair_stage(x, n);

  // Stage r combines pairs of half-spectra of span H into spectra of span G.
  for (int r = 2; r <= m; ++r) {
    const int quarter = 1 << (r - 2);
    const int half = 1 << (r - 1);
    const int span = 1 << r;
    for (int i = 0; i < n; i += span) {
      group_ends(x, i, quarter, half);
      twiddle.start_group(r);
      for (int j = 1; j < quarter; ++j) {
        double c;
        double s;
        twiddle.next(c, s);
        butterfly(x, i, j, half, span, c, s);
      }
    }
  }
}

// Twiddles evaluated anew for every group: the angle starts at the stage's
// step and grows by it, in double precision.
struct FreshTwiddles {
  float step = 0.0f;
  double angle = 0.0;
  void start_group(int r) {
    step = stage_step(r);
    angle = step;
  }
  void next(double& c, double& s) {
    cos_sin(angle, c, s);
    angle += step;
  }
};

// Twiddles read from the table.
struct TableTwiddles {
  const TwiddleTable& table;
  const double* c = nullptr;
  const double* s = nullptr;
  void start_group(int r) {
    c = table.cos.data() + table.first[static_cast<size_t>(r)];
    s = table.sin.data() + table.first[static_cast<size_t>(r)];
  }
  void next(double& cv, double& sv) {
    cv = *c++;
    sv = *s++;
  }
};

}  // namespace

TwiddleTable make_twiddle_table(int n, int m) {
  TwiddleTable table;
  table.n = n;
  table.m = m;
  if (m < 3) return table;
  // The top stage's angles j e_m hold every lower stage's: e_r = 2^(m-r) e_m
  // exactly, and each sum j e_r is exact in double precision (e_r has 24
  // significant bits, j fewer than 16), so entry j of stage r is entry
  // j 2^(m-r) of stage m, evaluated by the same call on the same angle.
  // Stage r holds 2^(r-2) - 1 twiddles, the top stage last.
  int size = 0;
  for (int r = 3; r <= m; ++r) {
    table.first[static_cast<size_t>(r)] = size;
    size += (1 << (r - 2)) - 1;
  }
  const int top = table.first[static_cast<size_t>(m)];
  const int top_count = (1 << (m - 2)) - 1;
  table.cos.resize(static_cast<size_t>(size));
  table.sin.resize(static_cast<size_t>(size));
  double* const c = table.cos.data();
  double* const s = table.sin.data();
  FreshTwiddles fresh;
  fresh.start_group(m);
  for (int j = 0; j < top_count; ++j) fresh.next(c[top + j], s[top + j]);
  for (int r = 3; r < m; ++r) {
    const int first = table.first[static_cast<size_t>(r)];
    const int stride = 1 << (m - r);
    for (int j = 1; j < (1 << (r - 2)); ++j) {
      c[first + j - 1] = c[top + j * stride - 1];
      s[first + j - 1] = s[top + j * stride - 1];
    }
  }
  return table;
}

TwiddleTable first_twiddle_stages(const TwiddleTable& larger, int m) {
  TwiddleTable table;
  table.n = 1 << m;
  table.m = m;
  if (m < 3) return table;
  const size_t size =
      static_cast<size_t>(larger.first[static_cast<size_t>(m)]) + (size_t{1} << (m - 2)) - 1;
  table.cos.assign(larger.cos.begin(), larger.cos.begin() + static_cast<std::ptrdiff_t>(size));
  table.sin.assign(larger.sin.begin(), larger.sin.begin() + static_cast<std::ptrdiff_t>(size));
  for (int r = 3; r <= m; ++r) {
    table.first[static_cast<size_t>(r)] = larger.first[static_cast<size_t>(r)];
  }
  return table;
}

void real_fft_reference(float* x, int n, int m) { single_transform(x, n, m, FreshTwiddles{}); }

void real_fft(float* x, const TwiddleTable& table) {
  single_transform(x, table.n, table.m, TableTwiddles{table});
}

namespace {

// The pair, quad and oct transforms keep their windows interleaved, entry t of
// window w at work[W t + w] for W windows, so that one butterfly of all of
// them is one set of lane operations. Each lane does exactly the scalar
// arithmetic of real_fft: double-precision products and sums of
// single-precision operands, rounded to single precision where real_fft
// rounds, and no fused multiply-add.

// The two-lane operations: SSE2 where the machine has it, plain doubles
// otherwise (and always, as the plain path).
struct PlainLanes {
  struct V {
    double r;
    double e;
  };
  static V load(const float* p) { return {p[0], p[1]}; }
  static void store(float* p, V v) {
    p[0] = static_cast<float>(v.r);
    p[1] = static_cast<float>(v.e);
  }
  static V broadcast(const double* v) { return {*v, *v}; }
  static V add(V a, V b) { return {a.r + b.r, a.e + b.e}; }
  static V sub(V a, V b) { return {a.r - b.r, a.e - b.e}; }
  static V mul(V a, V b) { return {a.r * b.r, a.e * b.e}; }
  static V negate(V v) { return {-v.r, -v.e}; }
  static V round_to_float(V v) { return {static_cast<float>(v.r), static_cast<float>(v.e)}; }
};

#if defined(__SSE2__)
struct Sse2Lanes {
  using V = __m128d;
  // Entries p[0], p[1] widened to double precision (exact).
  static V load(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  // Both lanes rounded to single precision and stored at p[0], p[1].
  static void store(float* p, V v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
  }
  static V broadcast(const double* v) { return _mm_set1_pd(*v); }
  static V add(V a, V b) { return _mm_add_pd(a, b); }
  static V sub(V a, V b) { return _mm_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  // Sign flip, as the scalar unary minus (not 0 - v, which differs at zero).
  static V negate(V v) { return _mm_xor_pd(v, _mm_set1_pd(-0.0)); }
  static V round_to_float(V v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); }
};
#else
using Sse2Lanes = PlainLanes;
#endif

// Entry t of an interleaved array of W windows.
template <int W>
inline float* entry(float* work, int t) {
  return work + W * t;
}

// group_ends of every lane: single-precision sums and a sign change.
template <int W>
inline void lanes_group_ends(float* work, int i, int quarter, int half) {
  float* const a = entry<W>(work, i);
  float* const b = entry<W>(work, i + half);
  float* const q = entry<W>(work, i + half + quarter);
  for (int lane = 0; lane < W; ++lane) {
    const float va = a[lane];
    const float vb = b[lane];
    a[lane] = va + vb;
    b[lane] = va - vb;
    q[lane] = -q[lane];
  }
}

// butterfly of both lanes with the one twiddle (c, s).
template <typename L>
inline void pair_butterfly(float* pair, int i, int j, int half, int span, typename L::V c,
                           typename L::V s) {
  using V = typename L::V;
  float* const x1 = entry<2>(pair, i + j);
  float* const x2 = entry<2>(pair, i + half - j);
  float* const x3 = entry<2>(pair, i + half + j);
  float* const x4 = entry<2>(pair, i + span - j);
  const V v1 = L::load(x1);
  const V v2 = L::load(x2);
  const V v3 = L::load(x3);
  const V v4 = L::load(x4);

  const V t1 = L::round_to_float(L::add(L::mul(v3, c), L::mul(v4, s)));
  const V t2 = L::sub(L::mul(v3, s), L::mul(v4, c));

  L::store(x4, L::sub(v2, t2));
  L::store(x3, L::sub(L::negate(v2), t2));
  L::store(x2, L::sub(v1, t1));
  L::store(x1, L::add(v1, t1));
}

// Stages 3 .. m of both lanes: the stages, groups and twiddles of real_fft.
template <typename L>
void pair_stages(float* pair, const TwiddleTable& table) {
  const int n = table.n;
  for (int r = 3; r <= table.m; ++r) {
    const int quarter = 1 << (r - 2);
    const int half = 1 << (r - 1);
    const int span = 1 << r;
    const double* const c = table.cos.data() + table.first[static_cast<size_t>(r)];
    const double* const s = table.sin.data() + table.first[static_cast<size_t>(r)];
    for (int i = 0; i < n; i += span) {
      lanes_group_ends<2>(pair, i, quarter, half);
      for (int j = 1; j < quarter; ++j) {
        pair_butterfly<L>(pair, i, j, half, span, L::broadcast(c + j - 1),
                          L::broadcast(s + j - 1));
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

// The first pass of W interleaved transforms of size n >= 4.
//
// After the bit reversal, entries 4q .. 4q + 3 hold input entries r,
// r + n/2, r + n/4 and r + 3n/4, where r is q reversed over m - 2 bits (the
// two low bits of 4q + d, reversed, become the two top bits). So the bit
// reversal, the length-two butterflies and the twiddle-free stage of span
// four are one pass that reads the inputs where the reversal puts them and
// writes the work array in order, with the operations of the separate
// passes in the same order.
template <int W>
inline void first_pass(const float* const* inputs, float* work, int n) {
  const int quarter = n / 4;
  for_each_reversed_index(quarter, [&](int q, int r) {
    float* const out = entry<W>(work, 4 * q);
    for (int lane = 0; lane < W; ++lane) {
      const float* const x = inputs[lane];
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
      out[W + lane] = e1;
      out[2 * W + lane] = e0 - e2;
      out[3 * W + lane] = -e3;
    }
  });
}

// n = 2: one length-two butterfly per window (no reversal, no further stage).
template <int W>
inline void two_point(const float* const* inputs, float* work) {
  for (int lane = 0; lane < W; ++lane) {
    const float a = inputs[lane][0];
    const float b = inputs[lane][1];
    work[lane] = a + b;
    work[W + lane] = a - b;
  }
}

template <typename L>
void pair_transform(const float* ref, const float* eval, float* pair, const TwiddleTable& table) {
  const float* const inputs[2] = {ref, eval};
  if (table.n < 4) {
    two_point<2>(inputs, pair);
    return;
  }
  first_pass<2>(inputs, pair, table.n);
  pair_stages<L>(pair, table);
}

#if defined(TARVIK_FOUR_LANES)
// The four-lane stages repeat the loop of pair_stages rather than share it
// as a third lane type: their operations must be compiled for AVX2, and the
// compilers attach that to a function, not to one instantiation of a
// template; the shared loop compiled for AVX2 would put AVX2 instructions
// in the plain and two-lane paths too, which must run on any x86-64. The
// loop is the same stage for stage, group for group; the tests hold all
// three paths to the bits of real_fft.
//
// Four lanes of double precision: entries p[0..3] widened, and stored back
// rounded to single precision.
TARVIK_AVX2_CODE inline __m256d load4(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
TARVIK_AVX2_CODE inline void store4(float* p, __m256d v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }

// group_ends of the four lanes: single-precision sums and a sign change.
TARVIK_AVX2_CODE inline void quad_group_ends(float* quad, int i, int quarter, int half) {
  float* const a = entry<4>(quad, i);
  float* const b = entry<4>(quad, i + half);
  float* const q = entry<4>(quad, i + half + quarter);
  const __m128 va = _mm_loadu_ps(a);
  const __m128 vb = _mm_loadu_ps(b);
  _mm_storeu_ps(a, _mm_add_ps(va, vb));
  _mm_storeu_ps(b, _mm_sub_ps(va, vb));
  _mm_storeu_ps(q, _mm_xor_ps(_mm_loadu_ps(q), _mm_set1_ps(-0.0f)));
}

TARVIK_AVX2_CODE inline void quad_butterfly(float* quad, int i, int j, int half, int span,
                                            __m256d c, __m256d s) {
  float* const x1 = entry<4>(quad, i + j);
  float* const x2 = entry<4>(quad, i + half - j);
  float* const x3 = entry<4>(quad, i + half + j);
  float* const x4 = entry<4>(quad, i + span - j);
  const __m256d v1 = load4(x1);
  const __m256d v2 = load4(x2);
  const __m256d v3 = load4(x3);
  const __m256d v4 = load4(x4);

  const __m256d t1 = _mm256_cvtps_pd(
      _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(v3, c), _mm256_mul_pd(v4, s))));
  const __m256d t2 = _mm256_sub_pd(_mm256_mul_pd(v3, s), _mm256_mul_pd(v4, c));

  store4(x4, _mm256_sub_pd(v2, t2));
  store4(x3, _mm256_sub_pd(_mm256_xor_pd(v2, _mm256_set1_pd(-0.0)), t2));
  store4(x2, _mm256_sub_pd(v1, t1));
  store4(x1, _mm256_add_pd(v1, t1));
}

// first_pass<4> with the inputs read four entries at a time (n >= 16).
// The reversal sends entry r to group q = rev(r); for r = r0 + k with r0 a
// multiple of four, the two low bits k become the top bits of q, so
// q = rev(r0) + rev2(k) quarter / 4. Each group's four entries come from
// the four quarters of the inputs, read as rows of lanes (a 4 x 4
// transpose), and are combined by the single-precision sums of first_pass,
// lane by lane.
TARVIK_AVX2_CODE inline void quad_first_pass(const float* const inputs[4], float* quad, int n) {
  static constexpr int kReversed2[4] = {0, 2, 1, 3};
  const int quarter = n / 4;
  const int fourth_of_quarter = quarter / 4;
  const __m128 sign = _mm_set1_ps(-0.0f);
  // Entries at..at + 3 of the four inputs as rows of lanes: row k holds
  // entry at + k of every input (SSE operations, which every x86-64 has).
  const auto rows = [inputs](int at, __m128 row[4]) {
    for (int w = 0; w < 4; ++w) row[w] = _mm_loadu_ps(inputs[w] + at);
    _MM_TRANSPOSE4_PS(row[0], row[1], row[2], row[3]);
  };
  // The loop of for_each_reversed_index, written out.
  int reversed = 0;
  for (int block = 0; block < fourth_of_quarter; ++block) {
    const int r0 = 4 * block;
    __m128 w0[4];
    __m128 w1[4];
    __m128 w2[4];
    __m128 w3[4];
    rows(r0, w0);
    rows(r0 + 2 * quarter, w1);
    rows(r0 + quarter, w2);
    rows(r0 + 3 * quarter, w3);
    for (int k = 0; k < 4; ++k) {
      float* const out = entry<4>(quad, 4 * (reversed + kReversed2[k] * fourth_of_quarter));
      const __m128 e0 = _mm_add_ps(w0[k], w1[k]);
      const __m128 e1 = _mm_sub_ps(w0[k], w1[k]);
      const __m128 e2 = _mm_add_ps(w2[k], w3[k]);
      const __m128 e3 = _mm_sub_ps(w2[k], w3[k]);
      _mm_storeu_ps(out, _mm_add_ps(e0, e2));
      _mm_storeu_ps(out + 4, e1);
      _mm_storeu_ps(out + 8, _mm_sub_ps(e0, e2));
      _mm_storeu_ps(out + 12, _mm_xor_ps(e3, sign));
    }
    int k = fourth_of_quarter / 2;
    while (k > 0 && k <= reversed) {
      reversed -= k;
      k /= 2;
    }
    reversed += k;
  }
}

TARVIK_AVX2_CODE void quad_transform(const float* const inputs[4], float* quad,
                                     const TwiddleTable& table) {
  const int n = table.n;
  if (n < 4) {
    two_point<4>(inputs, quad);
    return;
  }
  if (n >= 16) {
    quad_first_pass(inputs, quad, n);
  } else {
    first_pass<4>(inputs, quad, n);
  }
  for (int r = 3; r <= table.m; ++r) {
    const int quarter = 1 << (r - 2);
    const int half = 1 << (r - 1);
    const int span = 1 << r;
    const double* const c = table.cos.data() + table.first[static_cast<size_t>(r)];
    const double* const s = table.sin.data() + table.first[static_cast<size_t>(r)];
    for (int i = 0; i < n; i += span) {
      quad_group_ends(quad, i, quarter, half);
      for (int j = 1; j < quarter; ++j) {
        quad_butterfly(quad, i, j, half, span, _mm256_broadcast_sd(c + j - 1),
                       _mm256_broadcast_sd(s + j - 1));
      }
    }
  }
}
#endif

#if defined(TARVIK_EIGHT_LANES)
// The eight-lane stages repeat the loop once more, for the reason given
// above: their operations are compiled for AVX-512F. Only the foundation
// instructions are used (the sign flip goes through the integer xor, as the
// double-precision xor belongs to a later extension).
//
// Eight lanes of double precision: entries p[0..7] widened, and stored back
// rounded to single precision. The conversions are written in their masked
// form with every lane selected (the same instruction): the unmasked form's
// header draws a false uninitialised-value warning from some compilers.
constexpr __mmask8 kAllEight = 0xff;
TARVIK_AVX512_CODE inline __m512d widen8(__m256 v) { return _mm512_maskz_cvtps_pd(kAllEight, v); }
TARVIK_AVX512_CODE inline __m256 narrow8(__m512d v) { return _mm512_maskz_cvtpd_ps(kAllEight, v); }
TARVIK_AVX512_CODE inline __m512d load8(const float* p) { return widen8(_mm256_loadu_ps(p)); }
TARVIK_AVX512_CODE inline void store8(float* p, __m512d v) { _mm256_storeu_ps(p, narrow8(v)); }
TARVIK_AVX512_CODE inline __m512d negate8(__m512d v) {
  return _mm512_castsi512_pd(
      _mm512_xor_si512(_mm512_castpd_si512(v), _mm512_set1_epi64(INT64_MIN)));
}

// group_ends of the eight lanes: single-precision sums and a sign change.
TARVIK_AVX512_CODE inline void oct_group_ends(float* oct, int i, int quarter, int half) {
  float* const a = entry<8>(oct, i);
  float* const b = entry<8>(oct, i + half);
  float* const q = entry<8>(oct, i + half + quarter);
  const __m256 va = _mm256_loadu_ps(a);
  const __m256 vb = _mm256_loadu_ps(b);
  _mm256_storeu_ps(a, _mm256_add_ps(va, vb));
  _mm256_storeu_ps(b, _mm256_sub_ps(va, vb));
  _mm256_storeu_ps(q, _mm256_xor_ps(_mm256_loadu_ps(q), _mm256_set1_ps(-0.0f)));
}

TARVIK_AVX512_CODE inline void oct_butterfly(float* oct, int i, int j, int half, int span,
                                             __m512d c, __m512d s) {
  float* const x1 = entry<8>(oct, i + j);
  float* const x2 = entry<8>(oct, i + half - j);
  float* const x3 = entry<8>(oct, i + half + j);
  float* const x4 = entry<8>(oct, i + span - j);
  const __m512d v1 = load8(x1);
  const __m512d v2 = load8(x2);
  const __m512d v3 = load8(x3);
  const __m512d v4 = load8(x4);

  const __m512d t1 =
      widen8(narrow8(_mm512_add_pd(_mm512_mul_pd(v3, c), _mm512_mul_pd(v4, s))));
  const __m512d t2 = _mm512_sub_pd(_mm512_mul_pd(v3, s), _mm512_mul_pd(v4, c));

  store8(x4, _mm512_sub_pd(v2, t2));
  store8(x3, _mm512_sub_pd(negate8(v2), t2));
  store8(x2, _mm512_sub_pd(v1, t1));
  store8(x1, _mm512_add_pd(v1, t1));
}

// Transposes eight rows of eight floats: row k becomes column k.
TARVIK_AVX512_CODE inline void transpose8(__m256 row[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(row[0], row[1]);
  const __m256 t1 = _mm256_unpackhi_ps(row[0], row[1]);
  const __m256 t2 = _mm256_unpacklo_ps(row[2], row[3]);
  const __m256 t3 = _mm256_unpackhi_ps(row[2], row[3]);
  const __m256 t4 = _mm256_unpacklo_ps(row[4], row[5]);
  const __m256 t5 = _mm256_unpackhi_ps(row[4], row[5]);
  const __m256 t6 = _mm256_unpacklo_ps(row[6], row[7]);
  const __m256 t7 = _mm256_unpackhi_ps(row[6], row[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  row[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  row[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  row[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  row[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  row[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  row[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  row[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  row[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Entries at..at + 7 of the eight inputs, as eight rows of lanes: row k
// holds entry at + k of every input.
TARVIK_AVX512_CODE inline void load_eight_entries(const float* const inputs[8], int at,
                                                  __m256 row[8]) {
  for (int w = 0; w < 8; ++w) row[w] = _mm256_loadu_ps(inputs[w] + at);
  transpose8(row);
}

// first_pass<8> with the inputs read eight entries at a time (n >= 32).
// The reversal sends entry r to group q = rev(r); for r = r0 + k with r0 a
// multiple of eight, the three low bits k become the top bits of q, so
// q = rev(r0) + rev3(k) quarter / 8. Each group's four entries come from
// the four quarters of the inputs, read as rows of lanes, and are combined
// by the single-precision sums of first_pass, lane by lane.
TARVIK_AVX512_CODE inline void oct_first_pass(const float* const inputs[8], float* oct, int n) {
  static constexpr int kReversed3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const int quarter = n / 4;
  const int eighth_of_quarter = quarter / 8;
  const __m256 sign = _mm256_set1_ps(-0.0f);
  // The loop of for_each_reversed_index, written out: a lambda would not be
  // compiled for AVX-512F.
  int reversed = 0;
  for (int block = 0; block < eighth_of_quarter; ++block) {
    const int r0 = 8 * block;
    __m256 w0[8];
    __m256 w1[8];
    load_eight_entries(inputs, r0, w0);
    load_eight_entries(inputs, r0 + 2 * quarter, w1);
    for (int k = 0; k < 8; ++k) {
      float* const out = entry<8>(oct, 4 * (reversed + kReversed3[k] * eighth_of_quarter));
      // Length-two butterflies of the first and third entries; e0 waits in
      // the output until the other two are read.
      _mm256_storeu_ps(out, _mm256_add_ps(w0[k], w1[k]));
      _mm256_storeu_ps(out + 8, _mm256_sub_ps(w0[k], w1[k]));
    }
    __m256 w2[8];
    __m256 w3[8];
    load_eight_entries(inputs, r0 + quarter, w2);
    load_eight_entries(inputs, r0 + 3 * quarter, w3);
    for (int k = 0; k < 8; ++k) {
      float* const out = entry<8>(oct, 4 * (reversed + kReversed3[k] * eighth_of_quarter));
      const __m256 e0 = _mm256_loadu_ps(out);
      const __m256 e2 = _mm256_add_ps(w2[k], w3[k]);
      const __m256 e3 = _mm256_sub_ps(w2[k], w3[k]);
      _mm256_storeu_ps(out, _mm256_add_ps(e0, e2));
      _mm256_storeu_ps(out + 16, _mm256_sub_ps(e0, e2));
      _mm256_storeu_ps(out + 24, _mm256_xor_ps(e3, sign));
    }
    int k = eighth_of_quarter / 2;
    while (k > 0 && k <= reversed) {
      reversed -= k;
      k /= 2;
    }
    reversed += k;
  }
}

TARVIK_AVX512_CODE void oct_transform(const float* const inputs[8], float* oct,
                                      const TwiddleTable& table) {
  const int n = table.n;
  if (n < 4) {
    two_point<8>(inputs, oct);
    return;
  }
  if (n >= 32) {
    oct_first_pass(inputs, oct, n);
  } else {
    first_pass<8>(inputs, oct, n);
  }
  for (int r = 3; r <= table.m; ++r) {
    const int quarter = 1 << (r - 2);
    const int half = 1 << (r - 1);
    const int span = 1 << r;
    const double* const c = table.cos.data() + table.first[static_cast<size_t>(r)];
    const double* const s = table.sin.data() + table.first[static_cast<size_t>(r)];
    for (int i = 0; i < n; i += span) {
      oct_group_ends(oct, i, quarter, half);
      for (int j = 1; j < quarter; ++j) {
        oct_butterfly(oct, i, j, half, span, _mm512_set1_pd(c[j - 1]), _mm512_set1_pd(s[j - 1]));
      }
    }
  }
}
#endif

}  // namespace

LanePath lanes_available(LanePath ceiling) {
  LanePath widest = LanePath::kPlain;
#if defined(__SSE2__)
  widest = LanePath::kTwoLane;
#endif
#if defined(TARVIK_FOUR_LANES)
  if (__builtin_cpu_supports("avx2")) widest = LanePath::kFourLane;
#endif
#if defined(TARVIK_EIGHT_LANES)
  // The check of avx512f includes the system's saving of the 512-bit
  // registers; the remainder of a run's frames goes through four lanes.
  if (widest == LanePath::kFourLane && __builtin_cpu_supports("avx512f")) {
    widest = LanePath::kEightLane;
  }
#endif
  return static_cast<int>(ceiling) < static_cast<int>(widest) ? ceiling : widest;
}

void real_fft_pair(const float* ref, const float* eval, float* pair, const TwiddleTable& table,
                   LanePath lanes) {
  if (lanes == LanePath::kPlain) {
    pair_transform<PlainLanes>(ref, eval, pair, table);
  } else {
    pair_transform<Sse2Lanes>(ref, eval, pair, table);
  }
}

void real_fft_quad(const float* const inputs[4], float* quad, const TwiddleTable& table) {
#if defined(TARVIK_FOUR_LANES)
  quad_transform(inputs, quad, table);
#else
  (void)inputs;
  (void)quad;
  (void)table;
#endif
}

void real_fft_oct(const float* const inputs[8], float* oct, const TwiddleTable& table) {
#if defined(TARVIK_EIGHT_LANES)
  oct_transform(inputs, oct, table);
#else
  (void)inputs;
  (void)oct;
  (void)table;
#endif
}

}  // namespace tarvik
