// The lag between the reference and the evaluated signal.
//
// The lag is found in two steps. A coarse search places it on signals
// brought down to about 2000 Hz by summing runs of D samples (D set so that
// the lag range is at most kCoarseRange coarse lags): a cross-correlation
// whitened by the phase transform, the cross spectrum of the two coarse
// prefixes accumulated block by block, divided by its magnitude and
// transformed back. Whitening makes the peak of a delayed copy one lag
// wide whatever the speech spectrum, so it stands out from the rest of the
// whitened correlation (unrelated signals give a flat floor). The exact
// lag is then the one of largest plain normalised correlation among the
// full-rate lags the coarse peak covers, summed in the time domain.
//
// Every correlation reported is a sum of products of 16-bit samples
// accumulated in 64-bit integers: below 2^53 every partial sum is an exact
// double, so the figures are those of a plain double-precision sum in any
// order, and do not depend on the transform's rounding.
//
// Memory: the two coarse prefixes (a D-th of the prefix), two transform
// buffers and the cross spectrum of kTransformSize values.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "analysis/real_fft.h"
#include "tarvik/tarvik.h"

namespace tarvik {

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

// The twiddles of the coarse transform, computed once for the process and
// only read afterwards (from any thread).
const TwiddleTable& coarse_table() {
  static const TwiddleTable table = make_twiddle_table(kTransformSize, kTransformOrder);
  return table;
}

// The full-rate transforms around the coarse peak, one table per size
// (2^8 .. 2^16), each made once for the process and only read afterwards.
template <int Order>
const TwiddleTable& table_of_order() {
  static const TwiddleTable table = make_twiddle_table(1 << Order, Order);
  return table;
}

const TwiddleTable& fine_table(int order) {
  switch (order) {
    case 8: return table_of_order<8>();
    case 9: return table_of_order<9>();
    case 10: return table_of_order<10>();
    case 11: return table_of_order<11>();
    case 12: return table_of_order<12>();
    case 13: return table_of_order<13>();
    case 14: return table_of_order<14>();
    case 15: return table_of_order<15>();
    default: return table_of_order<16>();
  }
}

// Sum of x[n] y[n] for n < count, exact (see the head of the file).
int64_t dot(const int16_t* x, const int16_t* y, int64_t count) {
  int64_t sum = 0;
  for (int64_t n = 0; n < count; ++n) sum += static_cast<int32_t>(x[n]) * y[n];
  return sum;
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
  const double cross = static_cast<double>(dot(r, e, count));
  const double reference_energy = static_cast<double>(dot(r, r, count));
  const double evaluated_energy = static_cast<double>(dot(e, e, count));
  if (reference_energy == 0.0 || evaluated_energy == 0.0) return kNotANumber;
  return cross / std::sqrt(reference_energy * evaluated_energy);
}

double mean_square(const int16_t* samples, int64_t length) {
  const double sum = static_cast<double>(dot(samples, samples, length));
  return length > 0 ? sum / static_cast<double>(length) : 0.0;
}

// A raised-cosine fade of `length` samples, from near 0 towards 1.
std::vector<double> fade(int64_t length) {
  std::vector<double> f(static_cast<size_t>(std::max<int64_t>(length, 0)));
  const double pi = 3.14159265358979323846;
  for (size_t i = 0; i < f.size(); ++i) {
    f[i] = 0.5 - 0.5 * std::cos(pi * (static_cast<double>(i) + 0.5) / static_cast<double>(f.size()));
  }
  return f;
}

// The weight of sample `at` of a stretch of `size` samples that fades in
// and out over `f`.
double faded(const std::vector<double>& f, int64_t at, int64_t size) {
  const int64_t m = static_cast<int64_t>(f.size());
  if (at < m) return f[static_cast<size_t>(at)];
  if (at >= size - m) return f[static_cast<size_t>(size - 1 - at)];
  return 1.0;
}

// The fine transform spans twice the lag range (a second for a full
// range): fine enough a spectrum that the bins the speech leaves to noise
// do not move the peak. At least 2^8, at most 2^16.
int fine_order(int64_t range) {
  int order = 8;
  while (order < 16 && (int64_t{1} << order) < 2 * range + 1) ++order;
  return order;
}

// Sums of runs of `factor` samples: the signal low-passed (a moving sum,
// its first null at the coarse rate) and taken every `factor` samples. The
// sums are exact in single precision (at most 24 * 2^15 in magnitude).
std::vector<float> coarse_signal(const int16_t* samples, int64_t length, int64_t factor) {
  std::vector<float> coarse(static_cast<size_t>(length / factor));
  for (size_t m = 0; m < coarse.size(); ++m) {
    const int16_t* run = samples + static_cast<int64_t>(m) * factor;
    int32_t sum = 0;
    for (int64_t j = 0; j < factor; ++j) sum += run[j];
    coarse[m] = static_cast<float>(sum);
  }
  return coarse;
}

// The start of the `stretch` samples of the reference of largest energy,
// a multiple of `step` (or the end's last start).
int64_t loudest_stretch(const int16_t* reference, int64_t length, int64_t stretch, int64_t step) {
  const int64_t runs = length / step;
  std::vector<int64_t> energy(static_cast<size_t>(runs));
  for (int64_t m = 0; m < runs; ++m) {
    energy[static_cast<size_t>(m)] = dot(reference + m * step, reference + m * step, step);
  }
  const int64_t window = std::min(runs, stretch / step);
  int64_t sum = 0;
  for (int64_t m = 0; m < window; ++m) sum += energy[static_cast<size_t>(m)];
  int64_t best = sum;
  int64_t best_run = 0;
  for (int64_t m = window; m < runs; ++m) {
    sum += energy[static_cast<size_t>(m)] - energy[static_cast<size_t>(m - window)];
    if (sum > best) {
      best = sum;
      best_run = m - window + 1;
    }
  }
  return std::min(best_run * step, length - stretch);
}

// Spectrum entry k (0 <= k <= n/2) of lane `lane` of a pair transform of
// size n, in the packed layout of real_fft.
std::complex<double> packed_bin(const std::vector<float>& pair, int n, int lane, int k) {
  const double re = pair[static_cast<size_t>(2 * k + lane)];
  const double im = k == 0 || k == n / 2 ? 0.0 : pair[static_cast<size_t>(2 * (n - k) + lane)];
  return {re, im};
}

// The cross-correlation of reference(i) and evaluated(i + lag), for i from
// 0 to `length` - 1 and lags -range .. range, whitened by the phase
// transform; at index range + lag. evaluated(j) is 0 outside the signal.
// The evaluated stretches reach `reach` >= range beyond each reference
// block and fade in and out over it; the table's size n must exceed
// 4 reach.
template <typename Reference, typename Evaluated>
std::vector<double> whitened_correlation(Reference reference, Evaluated evaluated,
                                         int64_t length, int64_t range, int64_t reach,
                                         const TwiddleTable& table) {
  const int64_t n = table.n;
  const int bins = table.n / 2 + 1;
  // Blocks of the reference against stretches of the evaluated signal that
  // reach `range` beyond each end: lags -range .. range come out without
  // wrapping, at index range + lag.
  const int64_t block = n - 2 * reach;
  std::vector<float> reference_time(static_cast<size_t>(n));
  std::vector<float> evaluated_time(static_cast<size_t>(n));
  std::vector<float> pair(static_cast<size_t>(2 * n));
  std::vector<std::complex<double>> cross(static_cast<size_t>(bins));

  // Both stretches fade in and out: the steps at the ends of cut-out
  // stretches would correlate with each other at the range's ends in the
  // bins the speech leaves empty. The reference block fades over an eighth
  // of its length, the evaluated stretch over the `range` samples beyond
  // the block, so that lags near 0 see the block's whole weight.
  const std::vector<double> reference_fade = fade(block / 8);
  const std::vector<double> evaluated_fade = fade(reach);
  for (int64_t start = 0; start < length; start += block) {
    const int64_t reference_end = std::min(start + block, length);
    std::fill(reference_time.begin(), reference_time.end(), 0.0f);
    for (int64_t i = start; i < reference_end; ++i) {
      reference_time[static_cast<size_t>(i - start)] =
          static_cast<float>(reference(i) * faded(reference_fade, i - start, block));
    }
    std::fill(evaluated_time.begin(), evaluated_time.end(), 0.0f);
    for (int64_t i = start - reach; i < start + block + reach; ++i) {
      const int64_t at = i - (start - reach);
      evaluated_time[static_cast<size_t>(at)] =
          static_cast<float>(evaluated(i) * faded(evaluated_fade, at, n));
    }
    real_fft_pair(reference_time.data(), evaluated_time.data(), pair.data(), table);
    for (int k = 0; k < bins; ++k) {
      cross[static_cast<size_t>(k)] +=
          std::conj(packed_bin(pair, table.n, 0, k)) * packed_bin(pair, table.n, 1, k);
    }
  }

  // The phase transform; the constant and the Nyquist bin carry no lag.
  // The whitened spectrum W is that of a real sequence, so its inverse
  // transform n w(t) = sum_k W(k) exp(2 pi i t k / n) is the forward
  // transform of conj(W) = P + i Q, with P = Re W even in k and Q = -Im W
  // odd: the real transform of P gives the real values, i times that of Q
  // the rest. Both go through one pair transform.
  std::vector<float>& even = reference_time;
  std::vector<float>& odd = evaluated_time;
  std::fill(even.begin(), even.end(), 0.0f);
  std::fill(odd.begin(), odd.end(), 0.0f);
  for (int k = 1; k < bins - 1; ++k) {
    const std::complex<double> c = cross[static_cast<size_t>(k)];
    const double magnitude = std::sqrt(c.real() * c.real() + c.imag() * c.imag());
    if (!(magnitude > 0.0)) continue;
    const float re = static_cast<float>(c.real() / magnitude);
    const float im = static_cast<float>(c.imag() / magnitude);
    even[static_cast<size_t>(k)] = re;
    even[static_cast<size_t>(n - k)] = re;
    odd[static_cast<size_t>(k)] = -im;
    odd[static_cast<size_t>(n - k)] = im;
  }
  real_fft_pair(even.data(), odd.data(), pair.data(), table);
  // n w(t): the transform of P at t (packed: at t, or at n - t above n/2)
  // minus the imaginary part of the transform of Q at t (stored at n - t
  // below n/2; above n/2 it is minus the entry at t).
  std::vector<double> correlation(static_cast<size_t>(2 * range + 1));
  for (int64_t i = 0; i <= 2 * range; ++i) {
    const int64_t t = reach - range + i;
    double w = pair[static_cast<size_t>(2 * (t <= n / 2 ? t : n - t))];
    if (t > 0 && t < n / 2) w -= pair[static_cast<size_t>(2 * (n - t) + 1)];
    if (t > n / 2) w += pair[static_cast<size_t>(2 * t + 1)];
    correlation[static_cast<size_t>(i)] = w;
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
  check_sampling_frequency(sampling_frequency);
  DelayEstimate estimate;
  const int64_t length =
      std::min({static_cast<int64_t>(reference_count), static_cast<int64_t>(evaluated_count),
                delay_prefix_length(sampling_frequency)});
  estimate.samples = length;
  estimate.max_lag = std::min(delay_range(sampling_frequency), length / kRangeShareOfPrefix);
  const int64_t range = estimate.max_lag;
  // Mean squares below one squared sample unit are silence.
  if (range < 1 || mean_square(reference, length) < 1.0 || mean_square(evaluated, length) < 1.0) {
    return estimate;
  }
  estimate.correlation_at_zero = correlation_at(reference, evaluated, length, 0);

  // The coarse search: runs of `factor` samples, so that the lag range
  // is at most kCoarseRange coarse lags (2000 Hz for a full range).
  const int64_t factor = (range + kCoarseRange - 1) / kCoarseRange;
  const int64_t coarse_range = (range + factor - 1) / factor;
  int64_t lag = 0;
  {
    const std::vector<float> r = coarse_signal(reference, length, factor);
    const std::vector<float> e = coarse_signal(evaluated, length, factor);
    const int64_t coarse_length = static_cast<int64_t>(r.size());
    const std::vector<double> coarse = whitened_correlation(
        [&r](int64_t i) { return r[static_cast<size_t>(i)]; },
        [&e, coarse_length](int64_t i) {
          return i >= 0 && i < coarse_length ? e[static_cast<size_t>(i)] : 0.0f;
        },
        coarse_length, coarse_range,
        coarse_range, coarse_table());
    const int64_t peak = largest(coarse, coarse_range, -coarse_range, coarse_range, 0);
    if (!stands_out(coarse, coarse_range, peak)) return estimate;
    lag = peak * factor;
  }
  if (factor > 1) {
    // The full-rate lags around the coarse peak: a coarse lag c compares
    // runs starting c * factor samples apart, and the whitened peak of
    // band-limited speech may sit a run beside the nearest one, so the lags
    // within two runs of it, whitened at the full rate on the stretch of
    // the reference that carries the most energy.
    const int64_t centre = lag;
    const int64_t reach = 2 * factor;
    const TwiddleTable& table = fine_table(fine_order(range));
    const int64_t stretch = std::min<int64_t>(length, table.n - 2 * reach);
    const int64_t first = loudest_stretch(reference, length, stretch, factor);
    const std::vector<double> fine = whitened_correlation(
        [reference, first](int64_t i) { return static_cast<float>(reference[first + i]); },
        [evaluated, first, centre, length](int64_t i) {
          const int64_t j = first + i + centre;
          return j >= 0 && j < length ? static_cast<float>(evaluated[j]) : 0.0f;
        },
        stretch, reach, reach, table);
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
