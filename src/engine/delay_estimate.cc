// The lag between the reference and the evaluated signal.
//
// The lag is found in two steps, both on a cross-correlation whitened by
// the phase transform: the cross spectrum of the two signals accumulated
// block by block, divided by its magnitude and transformed back.
// Whitening makes the peak of a delayed copy one lag wide whatever the
// speech spectrum, so it stands out from the rest of the whitened
// correlation (unrelated signals give a flat floor).
//
//  1. The coarse search, over the whole lag range, on signals brought down
//     to about 2000 Hz by summing runs of D samples (D set so that the
//     range is at most kCoarseRange coarse lags). Whether a lag stands out
//     at all is decided here.
//  2. The exact lag, whitened at the full rate over the lags within two
//     runs of the coarse peak, on the second of the reference that carries
//     the most energy: a spectrum as fine as a transform over the lag
//     range, which a band-limited or noisy pair needs to tell one sample
//     from the next, at the cost of a second of the signal. Only those few
//     lags are wanted, so they are summed directly from the whitened
//     spectrum rather than by a whole inverse transform.
//
// Every correlation reported is a sum of products of 16-bit samples
// accumulated in 64-bit integers: below 2^53 every partial sum is an exact
// double, so the figures are those of a plain double-precision sum in any
// order, and do not depend on the transform's rounding.
//
// Memory beside the caller's prefixes, all of it in one workspace
// (DelayWorkspace::Buffers) that a caller may keep from pair to pair: the
// coarse signals (a D-th of the prefix each, in floats), the energies of
// the runs inside the loudest stretch's window, the transforms' buffers and
// the cross spectrum (sized once for the larger of the coarse size 2^12
// and the fine one, at most 2^15; both stages, the coarse inverse
// transform and the whitening work in them), a period of the fine size's
// cosine and the fades; and the twiddles of each transform size, made once
// for the process.
//
// Where the CPU has AVX2 the loops over samples and bins run in 256-bit
// lanes, chosen at run time; each lane does the operations of the plain
// loop in the same order, so both give the same bits. The transforms take
// two windows at a time, four with AVX2, and the coarse stage's eight where
// the CPU has AVX-512: the same bits on every path.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "analysis/real_fft.h"
#include "tarvik/tarvik.h"

// The products are summed in 256-bit lanes where the CPU has AVX2 (chosen
// at run time; the sums are exact integers either way).
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define TARVIK_DOT_AVX2 1
#include <immintrin.h>
#define TARVIK_AVX2_CODE __attribute__((target("avx2")))
#endif

// Runs of samples are summed eight at a time in 128-bit lanes (SSE2, which
// every x86-64 CPU has).
#if defined(__x86_64__) && defined(__SSE2__)
#define TARVIK_RUNS_SSE2 1
#include <emmintrin.h>
#endif

namespace tarvik {

namespace {

// A buffer that keeps its storage and grows when asked for more; its
// entries are left as they were (every user writes what it reads).
template <typename T>
class Grown {
 public:
  T* at_least(int64_t count) {
    const size_t n = static_cast<size_t>(std::max<int64_t>(count, 1));
    if (n > size_) {
      data_.reset(new T[n]);
      size_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
};

}  // namespace

// Every buffer of the estimate of more than a few entries: the coarse
// signals and the run energies (a D-th of the prefix each), the
// transforms' inputs and outputs and the cross spectrum (of the larger of
// the coarse and the fine transform size; the coarse stage's inverse
// transform and the whitening work in them too), and one period of the
// fine size's cosine, kept while the size stays the same.
struct DelayWorkspace::Buffers {
  Grown<float> coarse_reference;
  Grown<float> coarse_evaluated;
  Grown<int64_t> energy;
  Grown<float> time;
  Grown<float> spectra;
  Grown<double> cross_re;
  Grown<double> cross_im;
  Grown<double> period;
  int64_t period_size = 0;
  // The fades of each stage's reference blocks and evaluated stretches,
  // kept while their lengths stay the same.
  struct Fades {
    std::vector<double> reference;
    std::vector<double> evaluated;
    int64_t reference_length = -1;
    int64_t evaluated_length = -1;
  };
  Fades coarse_fades;
  Fades fine_fades;
};

DelayWorkspace::DelayWorkspace() : buffers_(new Buffers) {}
DelayWorkspace::~DelayWorkspace() = default;
DelayWorkspace::DelayWorkspace(DelayWorkspace&&) noexcept = default;
DelayWorkspace& DelayWorkspace::operator=(DelayWorkspace&&) noexcept = default;

namespace {

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// The whitened peak must reach this many times the RMS of the whitened
// correlation away from it. The largest of n values of a flat floor is
// about sqrt(2 ln n) RMS: 4.4 for 16001 lags, 4.1 for the 2003 coarse lags.
constexpr double kPeakToFloor = 8.0;
// Coarse lags this close to the peak are left out of the floor (the peak
// of a band-limited pair is a few lags wide).
constexpr int64_t kPeakGuard = 16;
// The least plain correlation at the lag that is taken for a resemblance.
constexpr double kLeastCorrelation = 0.1;
// Lags searched on each side of lag 0, as a share of the prefix: the
// overlap at the largest lag keeps at least half of the prefix.
constexpr int64_t kRangeShareOfPrefix = 2;
// The coarse search covers at most this many coarse lags on each side
// (half a second at 2000 Hz), so that its transform size is fixed.
constexpr int64_t kCoarseRange = 1000;
// The coarse transform: n >= 4 kCoarseRange + 1, so that a block of
// at least half the transform and the lags on both sides fit without
// wrapping.
constexpr int kTransformOrder = 12;
constexpr int kTransformSize = 1 << kTransformOrder;
static_assert(kTransformSize >= 4 * kCoarseRange + 1, "coarse transform too small");

// The twiddles of the transforms, one table per size (2^8 .. 2^15), each
// made once for the process and only read afterwards (from any thread).
// Stage r's twiddles do not depend on the transform size, so a table is
// the first stages of any larger one, bit for bit: the coarse size and the
// full-rate one share the sines and cosines of the larger.
template <int Order>
const TwiddleTable& table_of_order() {
  static const TwiddleTable table = make_twiddle_table(1 << Order, Order);
  return table;
}

template <int Larger, int Order>
const TwiddleTable& first_stages_of() {
  static const TwiddleTable table = first_twiddle_stages(table_of_order<Larger>(), Order);
  return table;
}

// The coarse table where the full-rate transform has size 2^fine.
const TwiddleTable& coarse_table(int fine) {
  static_assert(kTransformOrder == 12, "the coarse table is cut from the full-rate one");
  switch (fine) {
    case 13: return first_stages_of<13, 12>();
    case 14: return first_stages_of<14, 12>();
    case 15: return first_stages_of<15, 12>();
    default: return table_of_order<12>();
  }
}

// The full-rate table of size 2^order; below the coarse size, cut from it.
const TwiddleTable& fine_table(int order) {
  switch (order) {
    case 8: return first_stages_of<12, 8>();
    case 9: return first_stages_of<12, 9>();
    case 10: return first_stages_of<12, 10>();
    case 11: return first_stages_of<12, 11>();
    case 12: return table_of_order<12>();
    case 13: return table_of_order<13>();
    case 14: return table_of_order<14>();
    default: return table_of_order<15>();
  }
}

// Sum of x[n] y[n] for n < count, exact (see the head of the file).
int64_t plain_dot(const int16_t* x, const int16_t* y, int64_t count) {
  int64_t sum = 0;
  for (int64_t n = 0; n < count; ++n) sum += static_cast<int32_t>(x[n]) * y[n];
  return sum;
}


// The three sums a correlation needs: sum r r, sum e e and sum r e.
struct Dots {
  int64_t rr = 0;
  int64_t ee = 0;
  int64_t re = 0;
};

Dots plain_dots(const int16_t* r, const int16_t* e, int64_t count) {
  return {plain_dot(r, r, count), plain_dot(e, e, count), plain_dot(r, e, count)};
}

#if defined(TARVIK_DOT_AVX2)
// The sum of the four 64-bit lanes.
TARVIK_AVX2_CODE inline int64_t lane_sum(__m256i v) {
  alignas(32) int64_t sums[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums), v);
  return sums[0] + sums[1] + sums[2] + sums[3];
}

// All three in one pass over both signals, sixteen samples at a time. The
// squares' madd lanes x[2i]^2 + x[2i+1]^2 <= 2^31 are exact read as
// unsigned: neighbouring lanes are summed into 64 bits at once. Each lane
// of the products' madd holds r[2i] e[2i] + r[2i+1] e[2i+1], which only
// (-2^15)^2 + (-2^15)^2 = 2^31 takes out of range, where it wraps to
// -2^31, a value no pair reaches otherwise; such lanes are counted and
// 2^32 added for each.
TARVIK_AVX2_CODE Dots wide_dots(const int16_t* r, const int16_t* e, int64_t count) {
  const __m256i wrapped = _mm256_set1_epi32(std::numeric_limits<int32_t>::min());
  const __m256i low_half = _mm256_set1_epi64x(0xffffffff);
  __m256i rr = _mm256_setzero_si256();
  __m256i ee = _mm256_setzero_si256();
  __m256i re = _mm256_setzero_si256();
  __m256i wraps = _mm256_setzero_si256();
  int64_t n = 0;
  for (; n + 16 <= count; n += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + n));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + n));
    const __m256i aa = _mm256_madd_epi16(a, a);
    const __m256i bb = _mm256_madd_epi16(b, b);
    const __m256i ab = _mm256_madd_epi16(a, b);
    rr = _mm256_add_epi64(rr, _mm256_and_si256(aa, low_half));
    rr = _mm256_add_epi64(rr, _mm256_srli_epi64(aa, 32));
    ee = _mm256_add_epi64(ee, _mm256_and_si256(bb, low_half));
    ee = _mm256_add_epi64(ee, _mm256_srli_epi64(bb, 32));
    wraps = _mm256_sub_epi32(wraps, _mm256_cmpeq_epi32(ab, wrapped));
    re = _mm256_add_epi64(re, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(ab)));
    re = _mm256_add_epi64(re, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(ab, 1)));
  }
  alignas(32) int32_t counts[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(counts), wraps);
  Dots dots = plain_dots(r + n, e + n, count - n);
  dots.rr += lane_sum(rr);
  dots.ee += lane_sum(ee);
  dots.re += lane_sum(re);
  for (const int32_t c : counts) dots.re += static_cast<int64_t>(c) * (int64_t{1} << 32);
  return dots;
}
#endif

Dots dots(const int16_t* r, const int16_t* e, int64_t count) {
#if defined(TARVIK_DOT_AVX2)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) return wide_dots(r, e, count);
#endif
  return plain_dots(r, e, count);
}

// Plain normalised correlation of reference[n] and evaluated[n + lag] over
// the n where both lie inside the first `length` samples.
double correlation_at(const int16_t* reference, const int16_t* evaluated, int64_t length,
                      int64_t lag) {
  const int64_t first = lag < 0 ? -lag : 0;
  const int64_t end = lag > 0 ? length - lag : length;
  const int64_t count = end - first;
  const int16_t* r = reference + first;
  const int16_t* e = evaluated + first + lag;
  const Dots sums = dots(r, e, count);
  const double cross = static_cast<double>(sums.re);
  const double reference_energy = static_cast<double>(sums.rr);
  const double evaluated_energy = static_cast<double>(sums.ee);
  if (reference_energy == 0.0 || evaluated_energy == 0.0) return kNotANumber;
  return cross / std::sqrt(reference_energy * evaluated_energy);
}

double mean_square(int64_t energy, int64_t length) {
  return length > 0 ? static_cast<double>(energy) / static_cast<double>(length) : 0.0;
}

// A raised-cosine fade of `length` samples, from near 0 towards 1:
// 0.5 - 0.5 cos(pi (i + 0.5) / length). The cosine is evaluated at every
// kFadeStep-th angle A and reached in between by the sum of angles,
// cos(A + J) = cos A cos J - sin A sin J with the steps J taken once: a few
// units in the last place of the library's value, for a fraction of its
// calls.
constexpr int64_t kFadeStep = 32;
std::vector<double> fade(int64_t length) {
  std::vector<double> f(static_cast<size_t>(std::max<int64_t>(length, 0)));
  const double pi = 3.14159265358979323846;
  const double size = static_cast<double>(f.size());
  const int64_t steps = std::min<int64_t>(kFadeStep, static_cast<int64_t>(f.size()));
  std::vector<double> step_cos(static_cast<size_t>(steps));
  std::vector<double> step_sin(static_cast<size_t>(steps));
  for (int64_t j = 0; j < steps; ++j) {
    step_cos[static_cast<size_t>(j)] = std::cos(pi * static_cast<double>(j) / size);
    step_sin[static_cast<size_t>(j)] = std::sin(pi * static_cast<double>(j) / size);
  }
  for (size_t at = 0; at < f.size(); at += kFadeStep) {
    const double angle = pi * (static_cast<double>(at) + 0.5) / size;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const size_t end = std::min(f.size(), at + kFadeStep);
    for (size_t i = at; i < end; ++i) {
      const size_t j = i - at;
      f[i] = 0.5 - 0.5 * (c * step_cos[j] - s * step_sin[j]);
    }
  }
  return f;
}

// The fine transform spans the lag range (half a second for a full range),
// and two blocks of it, a second, are whitened together: a spectrum fine
// enough that the bins the speech leaves to noise do not move the peak.
// At least 2^8, at most 2^15.
int fine_order(int64_t range) {
  int order = 8;
  while (order < 15 && (int64_t{1} << order) < range + 1) ++order;
  return order;
}

// Sums of runs of `factor` samples: the signal low-passed (a moving sum,
// its first null at the coarse rate) and taken every `factor` samples. The
// sums are exact in single precision (at most 24 * 2^15 in magnitude).
// Factor is a template argument where it is one of a full range's (4, 8,
// 16, 24), so that the run's sum unrolls. Runs from `from` to `count`.
template <int Factor>
void sum_runs(const int16_t* samples, int64_t factor, int64_t from, int64_t count,
              float* coarse) {
  const int64_t f = Factor > 0 ? Factor : factor;
#if defined(TARVIK_RUNS_SSE2)
  if (f % 8 == 0) {
    // Eight samples at a time: madd with ones sums neighbours into 32-bit
    // lanes, exactly (the sums are integers far inside their range).
    const __m128i ones = _mm_set1_epi16(1);
    for (int64_t m = from; m < count; ++m) {
      const int16_t* run = samples + m * f;
      __m128i sum = _mm_setzero_si128();
      for (int64_t j = 0; j < f; j += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + j));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(v, ones));
      }
      sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
      sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
      coarse[m] = static_cast<float>(_mm_cvtsi128_si32(sum));
    }
    return;
  }
#endif
  for (int64_t m = from; m < count; ++m) {
    const int16_t* run = samples + m * f;
    int32_t sum = 0;
    for (int64_t j = 0; j < f; ++j) sum += run[j];
    coarse[m] = static_cast<float>(sum);
  }
}

#if defined(TARVIK_DOT_AVX2)
// The runs of 4, 8 or 16 samples in 256-bit lanes, eight or four runs at a
// time (of 24, two at a time): madd with ones sums neighbouring pairs,
// horizontal adds sum the pairs of a run, and a permutation puts the runs
// in order; the same exact integers. Returns the number of runs summed
// (the rest is left).
TARVIK_AVX2_CODE inline __m256i pair_sums(const int16_t* samples) {
  return _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples)),
                           _mm256_set1_epi16(1));
}

TARVIK_AVX2_CODE int64_t wide_sum_runs(const int16_t* samples, int64_t factor, int64_t count,
                                       float* coarse) {
  int64_t m = 0;
  if (factor == 4) {
    // Two loads hold runs 0-3 and 4-7: one horizontal add gives
    // [0 1 4 5 | 2 3 6 7].
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    for (; m + 8 <= count; m += 8) {
      const __m256i h =
          _mm256_hadd_epi32(pair_sums(samples + 4 * m), pair_sums(samples + 4 * m + 16));
      _mm256_storeu_ps(coarse + m,
                       _mm256_cvtepi32_ps(_mm256_permutevar8x32_epi32(h, order)));
    }
  } else if (factor == 8) {
    // Four loads of two runs each: two rounds of horizontal adds give
    // [0 2 4 6 | 1 3 5 7].
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; m + 8 <= count; m += 8) {
      const int64_t at = 8 * m;
      const __m256i h01 =
          _mm256_hadd_epi32(pair_sums(samples + at), pair_sums(samples + at + 16));
      const __m256i h23 =
          _mm256_hadd_epi32(pair_sums(samples + at + 32), pair_sums(samples + at + 48));
      const __m256i h = _mm256_hadd_epi32(h01, h23);
      _mm256_storeu_ps(coarse + m,
                       _mm256_cvtepi32_ps(_mm256_permutevar8x32_epi32(h, order)));
    }
  } else if (factor == 16) {
    // One load per run: two rounds of horizontal adds leave each run's
    // first and second half in the low and the high 128 bits.
    for (; m + 4 <= count; m += 4) {
      const int64_t at = 16 * m;
      const __m256i h01 =
          _mm256_hadd_epi32(pair_sums(samples + at), pair_sums(samples + at + 16));
      const __m256i h23 =
          _mm256_hadd_epi32(pair_sums(samples + at + 32), pair_sums(samples + at + 48));
      const __m256i h = _mm256_hadd_epi32(h01, h23);
      const __m128i sums =
          _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
      _mm_storeu_ps(coarse + m, _mm_cvtepi32_ps(sums));
    }
  } else if (factor == 24) {
    // Two runs in three loads: the first load and the low half of the
    // second are run 0, the high half of the second and the third run 1.
    // Two rounds of horizontal adds within each 128-bit half sum the
    // four lanes of each run.
    for (; m + 2 <= count; m += 2) {
      const int64_t at = 24 * m;
      const __m256i p0 = pair_sums(samples + at);
      const __m256i p1 = pair_sums(samples + at + 16);
      const __m256i p2 = pair_sums(samples + at + 32);
      const __m128i run0 =
          _mm_add_epi32(_mm_add_epi32(_mm256_castsi256_si128(p0), _mm256_extracti128_si256(p0, 1)),
                        _mm256_castsi256_si128(p1));
      const __m128i run1 =
          _mm_add_epi32(_mm_add_epi32(_mm256_castsi256_si128(p2), _mm256_extracti128_si256(p2, 1)),
                        _mm256_extracti128_si256(p1, 1));
      // [run0 run1 0 0] after two rounds.
      const __m128i h = _mm_hadd_epi32(_mm_hadd_epi32(run0, run1), _mm_setzero_si128());
      _mm_storel_pi(reinterpret_cast<__m64*>(coarse + m), _mm_cvtepi32_ps(h));
    }
  }
  return m;
}
#endif

// The coarse signal: length / factor sums of runs, every one written.
struct CoarseSignal {
  const float* samples;
  int64_t size = 0;
};

CoarseSignal coarse_signal(const int16_t* samples, int64_t length, int64_t factor,
                           Grown<float>& buffer) {
  CoarseSignal coarse;
  coarse.size = length / factor;
  float* const out = buffer.at_least(coarse.size);
  coarse.samples = out;
  int64_t from = 0;
#if defined(TARVIK_DOT_AVX2)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) from = wide_sum_runs(samples, factor, coarse.size, out);
#endif
  switch (factor) {
    case 4: sum_runs<4>(samples, factor, from, coarse.size, out); break;
    case 8: sum_runs<8>(samples, factor, from, coarse.size, out); break;
    case 16: sum_runs<16>(samples, factor, from, coarse.size, out); break;
    case 24: sum_runs<24>(samples, factor, from, coarse.size, out); break;
    default: sum_runs<0>(samples, factor, from, coarse.size, out); break;
  }
  return coarse;
}

#if defined(TARVIK_DOT_AVX2)
// The energies of runs of 4, 8 or 16 samples, four runs at a time (of 24,
// two at a time). Each
// 32-bit lane of madd holds x[2i]^2 + x[2i+1]^2 <= 2^31, exact when read
// as unsigned; neighbouring lanes are summed into 64 bits at once, then the
// partial sums of each run are gathered. The same exact integers as the
// plain loop. Returns the number of runs done (the rest is left).
TARVIK_AVX2_CODE inline __m256i square_pair_sums(const int16_t* samples) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples));
  const __m256i squares = _mm256_madd_epi16(v, v);
  const __m256i low = _mm256_and_si256(squares, _mm256_set1_epi64x(0xffffffff));
  return _mm256_add_epi64(low, _mm256_srli_epi64(squares, 32));
}

TARVIK_AVX2_CODE int64_t wide_run_energies(const int16_t* samples, int64_t step, int64_t runs,
                                           int64_t* energy) {
  int64_t m = 0;
  if (step == 4) {
    // Each 64-bit lane is one run.
    for (; m + 4 <= runs; m += 4) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(energy + m),
                          square_pair_sums(samples + 4 * m));
    }
  } else if (step == 8) {
    // Two runs per load, two 64-bit lanes each: [0 0 1 1] and [2 2 3 3]
    // summed across give [0 2 1 3].
    for (; m + 4 <= runs; m += 4) {
      const __m256i p01 = square_pair_sums(samples + 8 * m);
      const __m256i p23 = square_pair_sums(samples + 8 * m + 16);
      const __m256i sums =
          _mm256_add_epi64(_mm256_unpacklo_epi64(p01, p23), _mm256_unpackhi_epi64(p01, p23));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(energy + m),
                          _mm256_permute4x64_epi64(sums, _MM_SHUFFLE(3, 1, 2, 0)));
    }
  } else if (step == 16) {
    // One run per load: the four lanes of each summed in two rounds.
    for (; m + 4 <= runs; m += 4) {
      const int16_t* const at = samples + 16 * m;
      const __m256i p0 = square_pair_sums(at);
      const __m256i p1 = square_pair_sums(at + 16);
      const __m256i p2 = square_pair_sums(at + 32);
      const __m256i p3 = square_pair_sums(at + 48);
      // [0 1 | 0 1] and [2 3 | 2 3], each half of a run's sum.
      const __m256i a = _mm256_add_epi64(_mm256_unpacklo_epi64(p0, p1), _mm256_unpackhi_epi64(p0, p1));
      const __m256i b = _mm256_add_epi64(_mm256_unpacklo_epi64(p2, p3), _mm256_unpackhi_epi64(p2, p3));
      const __m256i sums = _mm256_add_epi64(_mm256_permute2x128_si256(a, b, 0x20),
                                            _mm256_permute2x128_si256(a, b, 0x31));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(energy + m), sums);
    }
  } else if (step == 24) {
    // Two runs in three loads, the second load's low half run 0's and its
    // high half run 1's.
    const __m256i zero = _mm256_setzero_si256();
    for (; m + 2 <= runs; m += 2) {
      const int16_t* const at = samples + 24 * m;
      const __m256i p0 = square_pair_sums(at);
      const __m256i p1 = square_pair_sums(at + 16);
      const __m256i p2 = square_pair_sums(at + 32);
      const __m256i run0 = _mm256_add_epi64(p0, _mm256_blend_epi32(p1, zero, 0xf0));
      const __m256i run1 = _mm256_add_epi64(p2, _mm256_blend_epi32(p1, zero, 0x0f));
      // [0 1 | 0 1] summed across the halves.
      const __m256i a =
          _mm256_add_epi64(_mm256_unpacklo_epi64(run0, run1), _mm256_unpackhi_epi64(run0, run1));
      const __m128i sums =
          _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(energy + m), sums);
    }
  }
  return m;
}
#endif

// The energies of `count` runs of `step` samples into energy[0 .. count).
void run_energies(const int16_t* samples, int64_t step, int64_t count, int64_t* energy) {
  int64_t from = 0;
#if defined(TARVIK_DOT_AVX2)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) from = wide_run_energies(samples, step, count, energy);
#endif
  for (int64_t m = from; m < count; ++m) {
    const int16_t* const run = samples + m * step;
    int64_t sum = 0;
    int64_t j = 0;
#if defined(TARVIK_RUNS_SSE2)
    // Eight squares at a time: each 32-bit lane of madd holds
    // x[2i]^2 + x[2i+1]^2 <= 2^31, exact when read as unsigned.
    __m128i wide = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    for (; j + 8 <= step; j += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + j));
      const __m128i squares = _mm_madd_epi16(v, v);
      wide = _mm_add_epi64(wide, _mm_unpacklo_epi32(squares, zero));
      wide = _mm_add_epi64(wide, _mm_unpackhi_epi32(squares, zero));
    }
    alignas(16) int64_t halves[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(halves), wide);
    sum = halves[0] + halves[1];
#endif
    for (; j < step; ++j) sum += static_cast<int32_t>(run[j]) * run[j];
    energy[m] = sum;
  }
}

// Runs whose energies are summed at a time.
constexpr int64_t kEnergyChunk = 1024;

// The start of the `stretch` samples of the reference of largest energy,
// a multiple of `step` (or the end's last start): the window of
// stretch / step runs slides over the runs one run at a time, the first
// window of the largest sum winning. Only the energies of the runs inside
// the window are kept (in a ring), so that the memory is that of the
// stretch whatever the prefix.
int64_t loudest_stretch(const int16_t* reference, int64_t length, int64_t stretch, int64_t step,
                        Grown<int64_t>& buffer) {
  const int64_t runs = length / step;
  const int64_t window = std::min(runs, stretch / step);
  if (window < 1) return std::min<int64_t>(0, length - stretch);
  int64_t* const ring = buffer.at_least(window + kEnergyChunk);
  int64_t* const chunk = ring + window;
  int64_t sum = 0;
  int64_t best = 0;
  int64_t best_run = 0;
  // The entry of the run leaving the window (run m - window).
  int64_t oldest = 0;
  for (int64_t at = 0; at < runs; at += kEnergyChunk) {
    const int64_t count = std::min(kEnergyChunk, runs - at);
    run_energies(reference + at * step, step, count, chunk);
    int64_t i = 0;
    // The runs of the first window.
    for (; i < count && at + i < window; ++i) {
      sum += chunk[i];
      ring[at + i] = chunk[i];
    }
    if (at < window && at + i == window) best = sum;
    // Then each run enters the window as run m - window leaves it, in
    // stretches of the ring that do not wrap.
    while (i < count) {
      const int64_t stretch_runs = std::min(count - i, window - oldest);
      int64_t* const leaving = ring + oldest;
      const int64_t* const entering = chunk + i;
      for (int64_t j = 0; j < stretch_runs; ++j) {
        sum += entering[j] - leaving[j];
        leaving[j] = entering[j];
        if (sum > best) {
          best = sum;
          best_run = at + i + j - window + 1;
        }
      }
      i += stretch_runs;
      oldest += stretch_runs;
      if (oldest == window) oldest = 0;
    }
  }
  return std::min(best_run * step, length - stretch);
}

// Spectrum entry k (0 <= k <= n/2) of lane `lane` of a transform of size
// n whose `lanes` windows are interleaved, in the packed layout of
// real_fft.
inline std::complex<double> packed_bin(const float* spectra, int n, int lanes, int lane, int k) {
  const double re = spectra[lanes * k + lane];
  const double im = k == 0 || k == n / 2 ? 0.0 : spectra[lanes * (n - k) + lane];
  return {re, im};
}

// A signal as the transforms read it: sample i is data[i + shift] where
// 0 <= i + shift < size, and 0 elsewhere.
template <typename T>
struct Samples {
  const T* data;
  int64_t size;
  int64_t shift;
};

// out[a] = in[a] for a < count.
inline void plain_copy(const float* in, float* out, int64_t from, int64_t count) {
  for (int64_t a = from; a < count; ++a) out[a] = in[a];
}

#if defined(TARVIK_DOT_AVX2)
// Eight at a time.
TARVIK_AVX2_CODE int64_t wide_copy(const float* in, float* out, int64_t count) {
  int64_t a = 0;
  for (; a + 8 <= count; a += 8) _mm256_storeu_ps(out + a, _mm256_loadu_ps(in + a));
  return a;
}
#endif

inline void to_floats(const float* in, float* out, int64_t count) {
  int64_t a = 0;
#if defined(TARVIK_DOT_AVX2)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) a = wide_copy(in, out, count);
#endif
  plain_copy(in, out, a, count);
}

#if defined(TARVIK_DOT_AVX2)
// Eight samples at a time, each exact in single precision.
TARVIK_AVX2_CODE int64_t wide_to_floats(const int16_t* in, float* out, int64_t count) {
  int64_t a = 0;
  for (; a + 8 <= count; a += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + a));
    _mm256_storeu_ps(out + a, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v)));
  }
  return a;
}
#endif

inline void to_floats(const int16_t* in, float* out, int64_t count) {
  int64_t a = 0;
#if defined(TARVIK_DOT_AVX2)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) a = wide_to_floats(in, out, count);
#endif
  for (; a < count; ++a) out[a] = static_cast<float>(in[a]);
}

// out[a] = samples(from + a) for a < count.
template <typename T>
void copy_samples(float* out, const Samples<T>& samples, int64_t from, int64_t count) {
  const int64_t at = from + samples.shift;
  const int64_t low = std::clamp<int64_t>(-at, 0, count);
  const int64_t high = std::clamp<int64_t>(samples.size - at, low, count);
  std::fill(out, out + low, 0.0f);
  to_floats(samples.data + at + low, out + low, high - low);
  std::fill(out + high, out + count, 0.0f);
}

// Weighs out[at] for at < size: a stretch that fades in over its first
// f.size() values and out over its last, with a weight of 1 between them.
// out[at] = out[at] f[at] for at < m, rounded to single precision.
void plain_weigh(float* out, const double* f, int64_t from, int64_t m) {
  for (int64_t at = from; at < m; ++at) {
    out[at] = static_cast<float>(static_cast<double>(out[at]) * f[at]);
  }
}

// out[at] = out[at] f[m - 1 - at] for at < m (the fade read backwards).
void plain_weigh_back(float* out, const double* f, int64_t from, int64_t m) {
  for (int64_t at = from; at < m; ++at) {
    out[at] = static_cast<float>(static_cast<double>(out[at]) * f[m - 1 - at]);
  }
}

#if defined(TARVIK_DOT_AVX2)
// Both, four values at a time with the same products and roundings.
TARVIK_AVX2_CODE void wide_weigh(float* out, const double* f, int64_t m) {
  int64_t at = 0;
  for (; at + 4 <= m; at += 4) {
    const __m256d v = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(out + at)),
                                    _mm256_loadu_pd(f + at));
    _mm_storeu_ps(out + at, _mm256_cvtpd_ps(v));
  }
  plain_weigh(out, f, at, m);
}

TARVIK_AVX2_CODE void wide_weigh_back(float* out, const double* f, int64_t m) {
  int64_t at = 0;
  for (; at + 4 <= m; at += 4) {
    // f[m - 1 - at - 3 .. m - 1 - at], turned around.
    const __m256d w = _mm256_permute4x64_pd(_mm256_loadu_pd(f + m - 4 - at), 0x1b);
    const __m256d v = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(out + at)), w);
    _mm_storeu_ps(out + at, _mm256_cvtpd_ps(v));
  }
  plain_weigh_back(out, f, at, m);
}
#endif

void fade_in_place(float* out, int64_t size, const std::vector<double>& f) {
  const int64_t m = std::min<int64_t>(static_cast<int64_t>(f.size()), size / 2);
  float* const tail = out + size - m;
#if defined(TARVIK_DOT_AVX2)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) {
    wide_weigh(out, f.data(), m);
    wide_weigh_back(tail, f.data(), m);
    return;
  }
#endif
  plain_weigh(out, f.data(), 0, m);
  plain_weigh_back(tail, f.data(), 0, m);
}

// A cross spectrum, entry k for 0 <= k <= n/2.
struct CrossSpectrum {
  double* re;
  double* im;
};

// C(k) += conj(R) E for the reference bin R = rr + i ri and the evaluated
// one E = er + i ei; C(k) = 0 + conj(R) E for the first block (`first`),
// whose entries are not yet written.
inline void add_cross_bin(CrossSpectrum& cross, bool first, int k, double rr, double ri,
                          double er, double ei) {
  const size_t at = static_cast<size_t>(k);
  cross.re[at] = (first ? 0.0 : cross.re[at]) + (rr * er + ri * ei);
  cross.im[at] = (first ? 0.0 : cross.im[at]) + (rr * ei - ri * er);
}

// Bins 1 .. n/2 - 1 of the spectra of lanes w (reference) and w + 1
// (evaluated) of `lanes` interleaved ones, added into the cross spectrum,
// from `from` on.
void plain_accumulate_cross(const float* spectra, int n, int lanes, int w, int from,
                            bool first, CrossSpectrum& cross) {
  for (int k = from; k < n / 2; ++k) {
    const float* const low = spectra + lanes * k + w;
    const float* const high = spectra + lanes * (n - k) + w;
    add_cross_bin(cross, first, k, low[0], high[0], low[1], high[1]);
  }
}

#if defined(TARVIK_DOT_AVX2)
// The same, four bins at a time, each bin's operations those of
// add_cross_bin.
TARVIK_AVX2_CODE void wide_accumulate_cross(const float* spectra, int n, int lanes, int w,
                                            bool first, CrossSpectrum& cross) {
  const __m256d zero = _mm256_setzero_pd();
  const __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
  const __m128 none = _mm_setzero_ps();
  const __m128i steps = _mm_setr_epi32(0, lanes, 2 * lanes, 3 * lanes);
  int k = 1;
  for (; k + 4 <= n / 2; k += 4) {
    const __m128i low = _mm_add_epi32(_mm_set1_epi32(lanes * k), steps);
    const __m128i high = _mm_sub_epi32(_mm_set1_epi32(lanes * n), low);
    const __m256d rr = _mm256_cvtps_pd(_mm_mask_i32gather_ps(none, spectra + w, low, all, 4));
    const __m256d ri = _mm256_cvtps_pd(_mm_mask_i32gather_ps(none, spectra + w, high, all, 4));
    const __m256d er = _mm256_cvtps_pd(_mm_mask_i32gather_ps(none, spectra + w + 1, low, all, 4));
    const __m256d ei = _mm256_cvtps_pd(_mm_mask_i32gather_ps(none, spectra + w + 1, high, all, 4));
    double* const re = cross.re + k;
    double* const im = cross.im + k;
    const __m256d real = _mm256_add_pd(_mm256_mul_pd(rr, er), _mm256_mul_pd(ri, ei));
    const __m256d imaginary = _mm256_sub_pd(_mm256_mul_pd(rr, ei), _mm256_mul_pd(ri, er));
    _mm256_storeu_pd(re, _mm256_add_pd(first ? zero : _mm256_loadu_pd(re), real));
    _mm256_storeu_pd(im, _mm256_add_pd(first ? zero : _mm256_loadu_pd(im), imaginary));
  }
  plain_accumulate_cross(spectra, n, lanes, w, k, first, cross);
}
#endif

void accumulate_cross(const float* spectra, int n, int lanes, int w, bool first,
                      CrossSpectrum& cross) {
#if defined(TARVIK_DOT_AVX2)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) {
    wide_accumulate_cross(spectra, n, lanes, w, first, cross);
    return;
  }
#endif
  plain_accumulate_cross(spectra, n, lanes, w, 1, first, cross);
}

// The cross spectrum of reference(i) and evaluated(i + lag), for i from 0
// to `length` - 1, summed over blocks of the reference: entry k for
// 0 <= k <= n/2 of a transform of the table's size n. evaluated(j) is 0
// outside the signal. The evaluated stretches reach `reach` beyond each
// reference block and fade in and out over it, so that lags -reach .. reach
// come out without wrapping at index reach + lag of its inverse; n must
// exceed 4 reach. The blocks are transformed `windows` / 2 at a time
// (windows 2, 4 or 8, as the CPU's lanes allow: the same bits).
template <typename Reference, typename Evaluated>
CrossSpectrum cross_spectrum(const Samples<Reference>& reference,
                             const Samples<Evaluated>& evaluated, int64_t length, int64_t reach,
                             const TwiddleTable& table, int windows,
                             DelayWorkspace::Buffers& buffers,
                             DelayWorkspace::Buffers::Fades& fades) {
  const int64_t n = table.n;
  const int bins = table.n / 2 + 1;
  // Blocks of the reference against stretches of the evaluated signal that
  // reach `reach` beyond each end: lags -reach .. reach come out without
  // wrapping, at index reach + lag.
  const int64_t block = n - 2 * reach;
  // Every entry of both is written before it is read: left uninitialised.
  float* const time = buffers.time.at_least(windows * n);
  float* const spectra = buffers.spectra.at_least(windows * n);
  // Written by the first block's accumulation.
  CrossSpectrum cross{buffers.cross_re.at_least(bins), buffers.cross_im.at_least(bins)};
  bool first = true;

  // Both stretches fade in and out: the steps at the ends of cut-out
  // stretches would correlate with each other at the range's ends in the
  // bins the speech leaves empty. The reference block fades over an eighth
  // of its length, the evaluated stretch over the `reach` samples beyond
  // the block, so that lags near 0 see the block's whole weight.
  if (fades.reference_length != block / 8) {
    fades.reference = fade(block / 8);
    fades.reference_length = block / 8;
  }
  if (fades.evaluated_length != reach) {
    fades.evaluated = fade(reach);
    fades.evaluated_length = reach;
  }
  const std::vector<double>& reference_fade = fades.reference;
  const std::vector<double>& evaluated_fade = fades.evaluated;
  // The block at `start` into time[w n ..] (reference) and the stretch
  // around it into time[(w + 1) n ..] (evaluated).
  // The reference blocks' padding beyond `block` stays 0 from here on.
  for (int w = 0; w < windows; w += 2) {
    std::fill(time + w * n + block, time + (w + 1) * n, 0.0f);
  }
  const auto fill = [&](int64_t start, int w) {
    float* const r = time + w * n;
    float* const e = r + n;
    // The last block is cut at the end of the signal, its fade-out kept
    // where a whole block would have it.
    const int64_t count = std::min(start + block, length) - start;
    copy_samples(r, reference, start, count);
    std::fill(r + count, r + block, 0.0f);
    fade_in_place(r, block, reference_fade);
    copy_samples(e, evaluated, start - reach, n);
    fade_in_place(e, n, evaluated_fade);
  };
  const auto accumulate = [&](int lanes, int w) {
    const auto add = [&](int k, std::complex<double> r, std::complex<double> e) {
      add_cross_bin(cross, first, k, r.real(), r.imag(), e.real(), e.imag());
    };
    const float* const s = spectra;
    add(0, packed_bin(s, table.n, lanes, w, 0), packed_bin(s, table.n, lanes, w + 1, 0));
    accumulate_cross(s, table.n, lanes, w, first, cross);
    const int top = bins - 1;
    add(top, packed_bin(s, table.n, lanes, w, top), packed_bin(s, table.n, lanes, w + 1, top));
    first = false;
  };
  // windows / 2 blocks per transform, added in the order of the blocks.
  // The lanes of the last transform that no block is left for transform
  // the first block again, and are not added.
  const int per_transform = windows / 2;
  for (int64_t start = 0; start < length; start += per_transform * block) {
    int live = 0;
    for (; live < per_transform && start + live * block < length; ++live) {
      fill(start + live * block, 2 * live);
    }
    const float* inputs[8];
    for (int w = 0; w < windows; ++w) inputs[w] = time + (w < 2 * live ? w : w % 2) * n;
    if (windows == 8) {
      real_fft_oct(inputs, spectra, table);
    } else if (windows == 4) {
      real_fft_quad(inputs, spectra, table);
    } else {
      real_fft_pair(inputs[0], inputs[1], spectra, table);
    }
    for (int pair = 0; pair < live; ++pair) accumulate(windows, 2 * pair);
  }
  return cross;
}

// Entries k and n - k for k = `from` .. n/2 - 1 of the real sequence whose
// transform gives the whitened correlation (see whitened_correlation): 0
// where the cross spectrum is 0.
void plain_phase_transform(const CrossSpectrum& cross, int n, int from, float* x) {
  for (int k = from; k < n / 2; ++k) {
    const double cr = cross.re[static_cast<size_t>(k)];
    const double ci = cross.im[static_cast<size_t>(k)];
    const double magnitude = std::sqrt(cr * cr + ci * ci);
    if (!(magnitude > 0.0)) {
      x[k] = 0.0f;
      x[n - k] = 0.0f;
      continue;
    }
    const double re = cr / magnitude;
    const double im = ci / magnitude;
    x[k] = static_cast<float>(re - im);
    x[n - k] = static_cast<float>(re + im);
  }
}

#if defined(TARVIK_DOT_AVX2)
// The same, four bins at a time with the same operations.
TARVIK_AVX2_CODE void wide_phase_transform(const CrossSpectrum& cross, int n, float* x) {
  const __m256d zero = _mm256_setzero_pd();
  int k = 1;
  for (; k + 4 <= n / 2; k += 4) {
    const __m256d cr = _mm256_loadu_pd(cross.re + k);
    const __m256d ci = _mm256_loadu_pd(cross.im + k);
    const __m256d magnitude =
        _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(cr, cr), _mm256_mul_pd(ci, ci)));
    const __m256d kept = _mm256_cmp_pd(magnitude, zero, _CMP_GT_OQ);
    const __m256d re = _mm256_blendv_pd(zero, _mm256_div_pd(cr, magnitude), kept);
    const __m256d im = _mm256_blendv_pd(zero, _mm256_div_pd(ci, magnitude), kept);
    _mm_storeu_ps(x + k, _mm256_cvtpd_ps(_mm256_sub_pd(re, im)));
    // Entries n - k, n - k - 1, .. : the four in reverse order.
    const __m128 high = _mm256_cvtpd_ps(_mm256_add_pd(re, im));
    _mm_storeu_ps(x + n - k - 3, _mm_shuffle_ps(high, high, _MM_SHUFFLE(0, 1, 2, 3)));
  }
  plain_phase_transform(cross, n, k, x);
}
#endif

// The whitened cross-correlation of a cross spectrum made with `reach`
// for lags -range .. range (range <= reach), at index range + lag, by one
// inverse transform of the table's size.
std::vector<double> whitened_correlation(const CrossSpectrum& cross,
                                         int64_t range, int64_t reach,
                                         const TwiddleTable& table, Grown<float>& time) {
  const int64_t n = table.n;
  // The phase transform; the constant and the Nyquist bin carry no lag.
  // The whitened spectrum W is that of a real sequence, so its inverse
  // transform n w(t) = sum_k W(k) exp(2 pi i t k / n) is the forward
  // transform of conj(W) = P + i Q, with P = Re W even in k and Q = -Im W
  // odd. The transform of P is real, that of Q imaginary, so one real
  // transform of P + Q holds both: n w(t) = Re X(t) - Im X(t).
  float* const x = time.at_least(n);
  x[0] = 0.0f;
  x[n / 2] = 0.0f;
#if defined(TARVIK_DOT_AVX2)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) {
    wide_phase_transform(cross, static_cast<int>(n), x);
  } else {
    plain_phase_transform(cross, static_cast<int>(n), 1, x);
  }
#else
  plain_phase_transform(cross, static_cast<int>(n), 1, x);
#endif
  real_fft(x, table);
  // Packed: Re X(t) at t (at n - t above n/2), Im X(t) at n - t below n/2
  // (minus the entry at t above it).
  std::vector<double> correlation(static_cast<size_t>(2 * range + 1));
  for (int64_t i = 0; i <= 2 * range; ++i) {
    const int64_t t = reach - range + i;
    double w = x[t <= n / 2 ? t : n - t];
    if (t > 0 && t < n / 2) w -= x[n - t];
    if (t > n / 2) w += x[t];
    correlation[static_cast<size_t>(i)] = w;
  }
  return correlation;
}

// The unit-magnitude cross spectrum W(k) = C(k) / |C(k)| for 0 < k < n/2,
// turned by exp(2 pi i reach k / n) (0 where C(k) is 0, and at k = 0; the
// constant and the Nyquist bin carry no lag), and one period of
// cos(2 pi m / n) for 0 <= m < n; sin(2 pi m / n) is entry
// (m - n/4) mod n. Every entry is written.
struct Whitened {
  int64_t n = 0;
  double* re;
  double* im;
  const double* period;
};

// The period from the angles of the table's top stage (the quarter
// period), by the symmetries of the cosine.
void fill_cosine_period(const TwiddleTable& table, double* period) {
  const int n = table.n;
  const int quarter = n / 4;
  const double* const c = table.cos.data() + table.first[static_cast<size_t>(table.m)];
  const double* const s = table.sin.data() + table.first[static_cast<size_t>(table.m)];
  period[0] = 1.0;
  period[quarter] = 0.0;
  period[2 * quarter] = -1.0;
  period[3 * quarter] = 0.0;
  for (int j = 1; j < quarter; ++j) {
    const double cj = c[j - 1];
    const double sj = s[j - 1];
    period[j] = cj;
    period[quarter + j] = -sj;
    period[2 * quarter + j] = -cj;
    period[3 * quarter + j] = sj;
  }
}

// Bins `from` .. n/2 - 1 of the turned whitened spectrum.
void plain_whiten(const CrossSpectrum& cross, int64_t reach, int64_t from, Whitened& w) {
  const int64_t n = w.n;
  const int64_t mask = n - 1;
  for (int64_t k = from; k < n / 2; ++k) {
    const double cr = cross.re[static_cast<size_t>(k)];
    const double ci = cross.im[static_cast<size_t>(k)];
    const double magnitude = std::sqrt(cr * cr + ci * ci);
    if (!(magnitude > 0.0)) {
      w.re[k] = 0.0;
      w.im[k] = 0.0;
      continue;
    }
    const double re = cr / magnitude;
    const double im = ci / magnitude;
    const int64_t m = (reach * k) & mask;
    const double c = w.period[m];
    const double s = w.period[(m - n / 4) & mask];
    w.re[k] = re * c - im * s;
    w.im[k] = re * s + im * c;
  }
}

// The sums over 0 <= k < n/2 of re[k] cos(2 pi l k / n) and of
// im[k] sin(2 pi l k / n) for every l = 0 .. reach, into cosine_sums[l] and
// sine_sums[l]. For each k the cosines and sines of l theta, theta =
// 2 pi k / n, follow from those of theta (the period's) by the recurrence
// c(l + 1) = 2 c(1) c(l) - c(l - 1) (the same for the sines): a few units
// in the last place for the few lags wanted. k is taken four at a time,
// sum j holding the k = j mod 4, added in the order 0, 1, 2, 3 at the end.
void plain_lag_sums(const Whitened& w, int64_t reach, double* cosine_sums, double* sine_sums) {
  const int64_t n = w.n;
  const int64_t quarter = n / 4;
  const size_t lags = static_cast<size_t>(reach + 1);
  std::vector<double> a(4 * lags, 0.0);
  std::vector<double> b(4 * lags, 0.0);
  for (int64_t k = 0; k < n / 2; ++k) {
    const size_t j = static_cast<size_t>(k % 4);
    const double re = w.re[k];
    const double im = w.im[k];
    const double c1 = w.period[k];
    const double s1 = w.period[(k - quarter) & (n - 1)];
    const double twice = 2.0 * c1;
    double c_before = 1.0;
    double s_before = 0.0;
    double c = c1;
    double s = s1;
    a[j] += re * 1.0;
    for (size_t l = 1; l < lags; ++l) {
      a[4 * l + j] += re * c;
      b[4 * l + j] += im * s;
      const double c_next = twice * c - c_before;
      const double s_next = twice * s - s_before;
      c_before = c;
      s_before = s;
      c = c_next;
      s = s_next;
    }
  }
  for (size_t l = 0; l < lags; ++l) {
    cosine_sums[l] = ((a[4 * l] + a[4 * l + 1]) + a[4 * l + 2]) + a[4 * l + 3];
    sine_sums[l] = ((b[4 * l] + b[4 * l + 1]) + b[4 * l + 2]) + b[4 * l + 3];
  }
}

#if defined(TARVIK_DOT_AVX2)
// The same two steps, the same operations in the same order, in 256-bit
// lanes (masked gathers, which name their start values).
TARVIK_AVX2_CODE void wide_whiten(const CrossSpectrum& cross, int64_t reach, Whitened& w) {
  const int n = static_cast<int>(w.n);
  const __m128i mask = _mm_set1_epi32(n - 1);
  const __m128i quarter = _mm_set1_epi32(n / 4);
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m256d zero = _mm256_setzero_pd();
  const int turn = static_cast<int>(reach);
  const __m128i steps = _mm_setr_epi32(0, turn, 2 * turn, 3 * turn);
  int k = 1;
  for (; k + 4 <= n / 2; k += 4) {
    const __m256d cr = _mm256_loadu_pd(cross.re + k);
    const __m256d ci = _mm256_loadu_pd(cross.im + k);
    const __m256d magnitude =
        _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(cr, cr), _mm256_mul_pd(ci, ci)));
    const __m256d kept = _mm256_cmp_pd(magnitude, zero, _CMP_GT_OQ);
    const __m256d re = _mm256_div_pd(cr, magnitude);
    const __m256d im = _mm256_div_pd(ci, magnitude);
    const __m128i m = _mm_and_si128(_mm_add_epi32(_mm_set1_epi32(turn * k), steps), mask);
    const __m128i sine_m = _mm_and_si128(_mm_sub_epi32(m, quarter), mask);
    const __m256d c = _mm256_mask_i32gather_pd(zero, w.period, m, all, 8);
    const __m256d s = _mm256_mask_i32gather_pd(zero, w.period, sine_m, all, 8);
    const __m256d turned_re = _mm256_sub_pd(_mm256_mul_pd(re, c), _mm256_mul_pd(im, s));
    const __m256d turned_im = _mm256_add_pd(_mm256_mul_pd(re, s), _mm256_mul_pd(im, c));
    _mm256_storeu_pd(w.re + k, _mm256_blendv_pd(zero, turned_re, kept));
    _mm256_storeu_pd(w.im + k, _mm256_blendv_pd(zero, turned_im, kept));
  }
  plain_whiten(cross, reach, k, w);
}

// The most lags the exact search sums on one side: two runs of 24 samples,
// the run of the largest range (half a second at 48000 Hz).
constexpr int64_t kMostFineLags = 2 * 24 + 1;

// Precondition: reach < kMostFineLags.
TARVIK_AVX2_CODE void wide_lag_sums(const Whitened& w, int64_t reach, double* cosine_sums,
                                    double* sine_sums) {
  const int64_t n = w.n;
  const int64_t quarter = n / 4;
  const size_t lags = static_cast<size_t>(reach + 1);
  // Lane j of entry l: the sums of the k = j mod 4.
  __m256d a[kMostFineLags];
  __m256d b[kMostFineLags];
  for (size_t l = 0; l < lags; ++l) {
    a[l] = _mm256_setzero_pd();
    b[l] = _mm256_setzero_pd();
  }
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d two = _mm256_set1_pd(2.0);
  // Eight k at a time, in two sets of four whose terms are added in the
  // order of k.
  for (int64_t k = 0; k < n / 2; k += 8) {
    const __m256d re0 = _mm256_loadu_pd(w.re + k);
    const __m256d im0 = _mm256_loadu_pd(w.im + k);
    const __m256d re1 = _mm256_loadu_pd(w.re + k + 4);
    const __m256d im1 = _mm256_loadu_pd(w.im + k + 4);
    // k .. k + 7 never straddle n/4, so their sines are side by side.
    const __m256d c10 = _mm256_loadu_pd(w.period + k);
    const __m256d s10 = _mm256_loadu_pd(w.period + ((k - quarter) & (n - 1)));
    const __m256d c11 = _mm256_loadu_pd(w.period + k + 4);
    const __m256d s11 = _mm256_loadu_pd(w.period + ((k + 4 - quarter) & (n - 1)));
    const __m256d twice0 = _mm256_mul_pd(two, c10);
    const __m256d twice1 = _mm256_mul_pd(two, c11);
    __m256d c_before0 = one;
    __m256d s_before0 = _mm256_setzero_pd();
    __m256d c_before1 = one;
    __m256d s_before1 = _mm256_setzero_pd();
    __m256d c0 = c10;
    __m256d s0 = s10;
    __m256d c1 = c11;
    __m256d s1 = s11;
    a[0] = _mm256_add_pd(_mm256_add_pd(a[0], _mm256_mul_pd(re0, one)), _mm256_mul_pd(re1, one));
    for (size_t l = 1; l < lags; ++l) {
      a[l] = _mm256_add_pd(_mm256_add_pd(a[l], _mm256_mul_pd(re0, c0)), _mm256_mul_pd(re1, c1));
      b[l] = _mm256_add_pd(_mm256_add_pd(b[l], _mm256_mul_pd(im0, s0)), _mm256_mul_pd(im1, s1));
      const __m256d c_next0 = _mm256_sub_pd(_mm256_mul_pd(twice0, c0), c_before0);
      const __m256d s_next0 = _mm256_sub_pd(_mm256_mul_pd(twice0, s0), s_before0);
      const __m256d c_next1 = _mm256_sub_pd(_mm256_mul_pd(twice1, c1), c_before1);
      const __m256d s_next1 = _mm256_sub_pd(_mm256_mul_pd(twice1, s1), s_before1);
      c_before0 = c0;
      s_before0 = s0;
      c_before1 = c1;
      s_before1 = s1;
      c0 = c_next0;
      s0 = s_next0;
      c1 = c_next1;
      s1 = s_next1;
    }
  }
  for (size_t l = 0; l < lags; ++l) {
    alignas(32) double av[4];
    alignas(32) double bv[4];
    _mm256_store_pd(av, a[l]);
    _mm256_store_pd(bv, b[l]);
    cosine_sums[l] = ((av[0] + av[1]) + av[2]) + av[3];
    sine_sums[l] = ((bv[0] + bv[1]) + bv[2]) + bv[3];
  }
}
#endif

// The whitened cross-correlation of a cross spectrum made with `reach`,
// for lags -reach .. reach only (at index reach + lag), summed directly:
// far fewer operations than a whole inverse transform when the lags are
// few. With W'(k) = W(k) exp(2 pi i reach k / n), the lag l is
//   w(l) = 2 sum_k Re(W'(k) exp(2 pi i l k / n))
//        = 2 (sum_k Re W'(k) cos(2 pi l k / n) - sum_k Im W'(k) sin(2 pi l k / n)),
// and -l takes the same two sums with the second one's sign turned, the
// scale of the inverse transform's n w(t).
std::vector<double> whitened_near_zero(CrossSpectrum cross, int64_t reach,
                                       const TwiddleTable& table,
                                       DelayWorkspace::Buffers& buffers) {
  // Whitened in place: each bin is read before it is written.
  Whitened w;
  w.n = table.n;
  w.re = cross.re;
  w.im = cross.im;
  double* const period = buffers.period.at_least(w.n);
  if (buffers.period_size != w.n) {
    fill_cosine_period(table, period);
    buffers.period_size = w.n;
  }
  w.period = period;
  w.re[0] = 0.0;
  w.im[0] = 0.0;
#if defined(TARVIK_DOT_AVX2)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) {
    wide_whiten(cross, reach, w);
  } else {
    plain_whiten(cross, reach, 1, w);
  }
#else
  plain_whiten(cross, reach, 1, w);
#endif
  std::vector<double> cosine_sums(static_cast<size_t>(reach + 1));
  std::vector<double> sine_sums(static_cast<size_t>(reach + 1));
#if defined(TARVIK_DOT_AVX2)
  if (wide && reach < kMostFineLags) {
    wide_lag_sums(w, reach, cosine_sums.data(), sine_sums.data());
  } else {
    plain_lag_sums(w, reach, cosine_sums.data(), sine_sums.data());
  }
#else
  plain_lag_sums(w, reach, cosine_sums.data(), sine_sums.data());
#endif
  std::vector<double> correlation(static_cast<size_t>(2 * reach + 1));
  for (int64_t l = 0; l <= reach; ++l) {
    const double cosine_sum = cosine_sums[static_cast<size_t>(l)];
    const double sine_sum = sine_sums[static_cast<size_t>(l)];
    correlation[static_cast<size_t>(reach + l)] = 2.0 * (cosine_sum - sine_sum);
    correlation[static_cast<size_t>(reach - l)] = 2.0 * (cosine_sum + sine_sum);
  }
  return correlation;
}

// The lag of largest magnitude among `first` .. `last` of a correlation
// held at index range + lag; a tie goes to the lag nearest `origin` (the
// lags are taken relative to it, so that lag 0 of the full-rate signals
// wins a tie).
int64_t largest(const std::vector<double>& correlation, int64_t range, int64_t first,
                int64_t last, int64_t origin) {
  int64_t peak = first;
  double peak_value = -1.0;
  for (int64_t lag = first; lag <= last; ++lag) {
    const double v = std::fabs(correlation[static_cast<size_t>(range + lag)]);
    if (v > peak_value || (v == peak_value && std::llabs(origin + lag) < std::llabs(origin + peak))) {
      peak_value = v;
      peak = lag;
    }
  }
  return peak;
}

// Whether the whitened peak at `peak` stands out from the rest.
bool stands_out(const std::vector<double>& correlation, int64_t range, int64_t peak) {
  const double peak_value = std::fabs(correlation[static_cast<size_t>(range + peak)]);
  double floor_sum = 0.0;
  int64_t floor_count = 0;
  for (int64_t lag = -range; lag <= range; ++lag) {
    if (std::llabs(lag - peak) <= kPeakGuard) continue;
    const double v = correlation[static_cast<size_t>(range + lag)];
    floor_sum += v * v;
    ++floor_count;
  }
  if (floor_count == 0 || peak_value == 0.0) return false;
  const double floor = std::sqrt(floor_sum / static_cast<double>(floor_count));
  return peak_value >= kPeakToFloor * floor;
}

}  // namespace

int64_t delay_prefix_length(double sampling_frequency) {
  return static_cast<int64_t>(std::lround(sampling_frequency * kDelayPrefixSeconds));
}

int64_t delay_range(double sampling_frequency) {
  return static_cast<int64_t>(std::lround(sampling_frequency * kDelayRangeSeconds));
}

DelayEstimate estimate_delay(const int16_t* reference, size_t reference_count,
                             const int16_t* evaluated, size_t evaluated_count,
                             double sampling_frequency) {
  DelayWorkspace workspace;
  return estimate_delay(reference, reference_count, evaluated, evaluated_count,
                        sampling_frequency, workspace);
}

DelayEstimate estimate_delay(const int16_t* reference, size_t reference_count,
                             const int16_t* evaluated, size_t evaluated_count,
                             double sampling_frequency, DelayWorkspace& workspace) {
  check_sampling_frequency(sampling_frequency);
  DelayWorkspace::Buffers& buffers = workspace.buffers();
  DelayEstimate estimate;
  const int64_t length =
      std::min({static_cast<int64_t>(reference_count), static_cast<int64_t>(evaluated_count),
                delay_prefix_length(sampling_frequency)});
  estimate.samples = length;
  estimate.max_lag = std::min(delay_range(sampling_frequency), length / kRangeShareOfPrefix);
  const int64_t range = estimate.max_lag;
  // Mean squares below one squared sample unit are silence.
  if (range < 1) return estimate;
  const Dots at_zero = dots(reference, evaluated, length);
  const int64_t reference_energy = at_zero.rr;
  if (mean_square(reference_energy, length) < 1.0) return estimate;
  const int64_t evaluated_energy = at_zero.ee;
  if (mean_square(evaluated_energy, length) < 1.0) return estimate;
  // At lag 0 both signals' energies are those over the whole prefix.
  estimate.correlation_at_zero =
      static_cast<double>(at_zero.re) /
      std::sqrt(static_cast<double>(reference_energy) * static_cast<double>(evaluated_energy));

  // The coarse search: runs of `factor` samples, so that the lag range
  // is at most kCoarseRange coarse lags (2000 Hz for a full range).
  const int64_t factor = (range + kCoarseRange - 1) / kCoarseRange;
  const int64_t coarse_range = (range + factor - 1) / factor;
  // The windows transformed together: the fine stage has at most two
  // blocks, four windows where the CPU has 256-bit lanes. The coarse stage
  // takes eight where the CPU has 512-bit lanes, it has more than two
  // blocks, and they fit in the buffers the fine stage needs anyway (at
  // 2^13 and above), so that the memory stays that of the fine stage.
  const int64_t fine_n = int64_t{1} << fine_order(range);
  const int fine_windows = lanes_available() == LanePath::kFourLane ? 4 : 2;
  const int64_t coarse_block = kTransformSize - 2 * coarse_range;
  const int64_t coarse_blocks = (length / factor + coarse_block - 1) / coarse_block;
  const int coarse_windows =
      coarse_blocks > 2 && lanes_available(LanePath::kEightLane) == LanePath::kEightLane &&
              8 * kTransformSize <= fine_windows * fine_n
          ? 8
          : fine_windows;
  {
    // The transforms' buffers sized at once for the larger of the two
    // stages, so that the second finds them made.
    const int64_t n = std::max<int64_t>(kTransformSize, fine_n);
    const int64_t floats =
        std::max<int64_t>(coarse_windows * kTransformSize, fine_windows * fine_n);
    buffers.time.at_least(floats);
    buffers.spectra.at_least(floats);
    buffers.cross_re.at_least(n / 2 + 1);
    buffers.cross_im.at_least(n / 2 + 1);
  }
  int64_t lag = 0;
  {
    const CoarseSignal r = coarse_signal(reference, length, factor, buffers.coarse_reference);
    const CoarseSignal e = coarse_signal(evaluated, length, factor, buffers.coarse_evaluated);
    const int64_t coarse_length = r.size;
    const TwiddleTable& table = coarse_table(fine_order(range));
    const std::vector<double> coarse = whitened_correlation(
        cross_spectrum(Samples<float>{r.samples, coarse_length, 0},
                       Samples<float>{e.samples, coarse_length, 0}, coarse_length, coarse_range,
                       table, coarse_windows, buffers, buffers.coarse_fades),
        coarse_range, coarse_range, table, buffers.time);
    const int64_t peak = largest(coarse, coarse_range, -coarse_range, coarse_range, 0);
    if (!stands_out(coarse, coarse_range, peak)) return estimate;
    lag = peak * factor;
  }
  if (factor > 1) {
    // The full-rate lags around the coarse peak: a coarse lag c compares
    // runs starting c * factor samples apart, and the whitened peak of
    // band-limited speech may sit a run beside the nearest one, so the lags
    // within two runs of it, whitened at the full rate on the two blocks
    // of the reference that carry the most energy.
    const int64_t centre = lag;
    const int64_t reach = 2 * factor;
    const TwiddleTable& table = fine_table(fine_order(range));
    const int64_t stretch = std::min<int64_t>(length, 2 * (table.n - 2 * reach));
    const int64_t first = loudest_stretch(reference, length, stretch, factor, buffers.energy);
    const std::vector<double> fine = whitened_near_zero(
        cross_spectrum(Samples<int16_t>{reference + first, stretch, 0},
                       Samples<int16_t>{evaluated, length, first + centre}, stretch, reach,
                       table, fine_windows, buffers, buffers.fine_fades),
        reach, table, buffers);
    lag = centre + largest(fine, reach, std::max(-reach, -range - centre),
                           std::min(reach, range - centre), centre);
  }
  const double at_lag =
      lag == 0 ? estimate.correlation_at_zero : correlation_at(reference, evaluated, length, lag);
  if (!(std::fabs(at_lag) >= kLeastCorrelation)) return estimate;
  // A lag that correlates less than lag 0 is no better an account of the pair.
  if (lag != 0 && !(std::fabs(at_lag) > std::fabs(estimate.correlation_at_zero))) return estimate;

  estimate.found = true;
  estimate.lag = lag;
  estimate.correlation = at_lag;
  estimate.inverted = at_lag < 0.0;
  return estimate;
}

}  // namespace tarvik
