// The lag between the reference and the evaluated signal.
//
// The lag is found in a cross-correlation whitened by the phase transform:
// the cross spectrum of the two prefixes, accumulated block by block,
// divided by its magnitude and transformed back. Whitening makes the peak
// of a delayed copy one lag wide whatever the speech spectrum, so a lag of
// one sample stands out from lag 0 even at high sampling frequencies and
// under added noise. The peak is taken when it rises well above the rest of
// the whitened correlation (unrelated signals give a flat floor); the
// correlations reported are the plain normalised correlations at the lag
// and at lag 0, summed in the time domain, so they do not depend on the
// transform library's rounding.
//
// The transforms are in single precision: they only place the peak, and
// take half the time and memory of double ones. Memory: three transform
// buffers and the cross spectrum, of a size set by the lag range (2^17
// values at 48000 Hz), whatever the length of the prefix.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "tarvik/tarvik.h"

namespace tarvik {

namespace {

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// The whitened peak must reach this many times the RMS of the whitened
// correlation away from it. The largest of n values of a flat floor is
// about sqrt(2 ln n) RMS: 4.4 for the 16001 lags at 16000 Hz.
constexpr double kPeakToFloor = 8.0;
// Lags this close to the peak are left out of the floor (the peak of a
// band-limited pair is a few lags wide).
constexpr int64_t kPeakGuard = 16;
// The least plain correlation at the lag that is taken for a resemblance.
constexpr double kLeastCorrelation = 0.1;
// Lags searched on each side of lag 0, as a share of the prefix: the
// overlap at the largest lag keeps at least half of the prefix.
constexpr int64_t kRangeShareOfPrefix = 2;

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
using RealBuffer = std::unique_ptr<float[], FftwFree>;
using ComplexBuffer = std::unique_ptr<fftwf_complex[], FftwFree>;

// FFTW's planner keeps state shared by every caller; plans are made and
// destroyed under this lock. Executing a plan on new arrays is safe from
// any thread.
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}

class Plans {
 public:
  Plans(int n, float* real, fftwf_complex* spectrum) {
    std::lock_guard<std::mutex> guard(planner_lock());
    forward_ = fftwf_plan_dft_r2c_1d(n, real, spectrum, FFTW_ESTIMATE);
    inverse_ = fftwf_plan_dft_c2r_1d(n, spectrum, real, FFTW_ESTIMATE);
    if (forward_ == nullptr || inverse_ == nullptr) {
      release();
      throw std::bad_alloc();
    }
  }
  ~Plans() {
    std::lock_guard<std::mutex> guard(planner_lock());
    release();
  }
  Plans(const Plans&) = delete;
  Plans& operator=(const Plans&) = delete;

  void forward(float* real, fftwf_complex* spectrum) const {
    fftwf_execute_dft_r2c(forward_, real, spectrum);
  }
  void inverse(fftwf_complex* spectrum, float* real) const {
    fftwf_execute_dft_c2r(inverse_, spectrum, real);
  }

 private:
  void release() {
    if (forward_ != nullptr) fftwf_destroy_plan(forward_);
    if (inverse_ != nullptr) fftwf_destroy_plan(inverse_);
    forward_ = nullptr;
    inverse_ = nullptr;
  }
  fftwf_plan forward_ = nullptr;
  fftwf_plan inverse_ = nullptr;
};

RealBuffer real_buffer(size_t n) {
  RealBuffer b(fftwf_alloc_real(n));
  if (!b) throw std::bad_alloc();
  return b;
}

ComplexBuffer complex_buffer(size_t n) {
  ComplexBuffer b(fftwf_alloc_complex(n));
  if (!b) throw std::bad_alloc();
  return b;
}

// Plain normalised correlation of reference[n] and evaluated[n + lag] over
// the n where both lie inside the first `length` samples.
double correlation_at(const int16_t* reference, const int16_t* evaluated, int64_t length,
                      int64_t lag) {
  const int64_t first = lag < 0 ? -lag : 0;
  const int64_t end = lag > 0 ? length - lag : length;
  double cross = 0.0;
  double reference_energy = 0.0;
  double evaluated_energy = 0.0;
  for (int64_t n = first; n < end; ++n) {
    const double r = reference[n];
    const double e = evaluated[n + lag];
    cross += r * e;
    reference_energy += r * r;
    evaluated_energy += e * e;
  }
  if (reference_energy == 0.0 || evaluated_energy == 0.0) return kNotANumber;
  return cross / std::sqrt(reference_energy * evaluated_energy);
}

double mean_square(const int16_t* samples, int64_t length) {
  double sum = 0.0;
  for (int64_t n = 0; n < length; ++n) {
    const double s = samples[n];
    sum += s * s;
  }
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

  // Blocks of the reference against stretches of the evaluated signal that
  // reach `range` beyond each end: transform size n >= block + 2 range, so
  // lags -range .. range come out without wrapping, at index range + lag.
  int64_t n = 256;
  while (n < 4 * range + 1) n *= 2;
  const int64_t block = n - 2 * range;
  const size_t bins = static_cast<size_t>(n / 2 + 1);

  RealBuffer time = real_buffer(static_cast<size_t>(n));
  ComplexBuffer reference_spectrum = complex_buffer(bins);
  ComplexBuffer evaluated_spectrum = complex_buffer(bins);
  std::vector<std::complex<double>> cross(bins);
  const Plans plans(static_cast<int>(n), time.get(), reference_spectrum.get());

  // Both stretches fade in and out: the steps at the ends of cut-out
  // stretches would correlate with each other at the range's ends in the
  // bins the speech leaves empty. The reference block fades over an eighth
  // of its length, the evaluated stretch over the `range` samples beyond
  // the block, so that lags near 0 see the block's whole weight.
  const std::vector<double> reference_fade = fade(block / 8);
  const std::vector<double> evaluated_fade = fade(range);
  for (int64_t start = 0; start < length; start += block) {
    const int64_t reference_end = std::min(start + block, length);
    std::fill(time.get(), time.get() + n, 0.0f);
    for (int64_t i = start; i < reference_end; ++i) {
      time[i - start] = static_cast<float>(reference[i] * faded(reference_fade, i - start, block));
    }
    plans.forward(time.get(), reference_spectrum.get());

    std::fill(time.get(), time.get() + n, 0.0f);
    const int64_t evaluated_first = std::max<int64_t>(start - range, 0);
    const int64_t evaluated_end = std::min(start + block + range, length);
    for (int64_t i = evaluated_first; i < evaluated_end; ++i) {
      const int64_t at = i - (start - range);
      time[at] = static_cast<float>(evaluated[i] * faded(evaluated_fade, at, n));
    }
    plans.forward(time.get(), evaluated_spectrum.get());

    for (size_t k = 0; k < bins; ++k) {
      const std::complex<double> r(reference_spectrum[k][0], reference_spectrum[k][1]);
      const std::complex<double> e(evaluated_spectrum[k][0], evaluated_spectrum[k][1]);
      cross[k] += std::conj(r) * e;
    }
  }

  // The phase transform; the constant and the Nyquist bin carry no lag.
  for (size_t k = 0; k < bins; ++k) {
    const double magnitude = std::abs(cross[k]);
    const bool used = k != 0 && k != bins - 1 && magnitude > 0.0;
    reference_spectrum[k][0] = used ? static_cast<float>(cross[k].real() / magnitude) : 0.0f;
    reference_spectrum[k][1] = used ? static_cast<float>(cross[k].imag() / magnitude) : 0.0f;
  }
  plans.inverse(reference_spectrum.get(), time.get());

  int64_t peak = 0;
  double peak_value = 0.0;
  for (int64_t lag = -range; lag <= range; ++lag) {
    const double v = std::fabs(static_cast<double>(time[range + lag]));
    // A tie goes to the lag nearest 0.
    if (v > peak_value || (v == peak_value && std::llabs(lag) < std::llabs(peak))) {
      peak_value = v;
      peak = lag;
    }
  }
  double floor_sum = 0.0;
  int64_t floor_count = 0;
  for (int64_t lag = -range; lag <= range; ++lag) {
    if (std::llabs(lag - peak) <= kPeakGuard) continue;
    const double v = time[range + lag];
    floor_sum += v * v;
    ++floor_count;
  }
  if (floor_count == 0 || peak_value == 0.0) return estimate;
  const double floor = std::sqrt(floor_sum / static_cast<double>(floor_count));
  if (peak_value < kPeakToFloor * floor) return estimate;

  const double at_lag =
      peak == 0 ? estimate.correlation_at_zero : correlation_at(reference, evaluated, length, peak);
  if (!(std::fabs(at_lag) >= kLeastCorrelation)) return estimate;
  // A lag that correlates less than lag 0 is no better an account of the pair.
  if (peak != 0 && !(std::fabs(at_lag) > std::fabs(estimate.correlation_at_zero))) return estimate;

  estimate.found = true;
  estimate.lag = peak;
  estimate.correlation = at_lag;
  estimate.inverted = at_lag < 0.0;
  return estimate;
}

}  // namespace tarvik
