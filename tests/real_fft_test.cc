// The in-place real FFT: worked transforms, agreement with a plain DFT,
// the sign of the imaginary part, bit-exactness of its rounding steps, and
// the pair transform giving the single transform's bits.
#include "analysis/real_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr float kSentinel = 12345.5f;
constexpr int kGuard = 4;

int log2_of(int n) {
  int m = 0;
  while ((1 << m) < n) ++m;
  return m;
}

// Runs the transform on a copy of `input` followed by a few sentinel
// entries and checks that the transform left the sentinels alone.
std::vector<float> transform(const std::vector<float>& input) {
  const int n = static_cast<int>(input.size());
  std::vector<float> x(input);
  x.resize(input.size() + kGuard, kSentinel);
  tarvik::real_fft(x.data(), n, log2_of(n));
  for (int i = n; i < n + kGuard; ++i) {
    EXPECT_EQ(x[static_cast<size_t>(i)], kSentinel) << "entry " << i << " beyond n = " << n;
  }
  x.resize(input.size());
  return x;
}

// Forward unnormalised DFT in double precision, in the packed layout:
// x[0] = X(0), x[k] = Re X(k), x[n/2] = X(n/2), x[n - k] = Im X(k).
std::vector<double> packed_dft(const std::vector<float>& input) {
  const size_t n = input.size();
  const double two_pi = 6.283185307179586476925;
  std::vector<double> cos_t(n);
  std::vector<double> sin_t(n);
  for (size_t i = 0; i < n; ++i) {
    cos_t[i] = std::cos(two_pi * static_cast<double>(i) / static_cast<double>(n));
    sin_t[i] = std::sin(two_pi * static_cast<double>(i) / static_cast<double>(n));
  }
  std::vector<double> packed(n);
  for (size_t k = 0; k <= n / 2; ++k) {
    double re = 0.0;
    double im = 0.0;
    for (size_t t = 0; t < n; ++t) {
      const size_t phase = (t * k) % n;
      re += static_cast<double>(input[t]) * cos_t[phase];
      im -= static_cast<double>(input[t]) * sin_t[phase];
    }
    packed[k] = re;
    if (k != 0 && k != n / 2) packed[n - k] = im;
  }
  return packed;
}

struct WorkedCase {
  const char* name;
  std::vector<float> input;
  std::vector<float> expected;
  float tolerance;  // 0: bit for bit
};

TEST(RealFft, WorkedTransforms) {
  const float r = static_cast<float>(std::sqrt(2.0) / 2.0);
  const float sq2 = static_cast<float>(std::sqrt(2.0));
  const std::vector<WorkedCase> cases = {
      {"n2_sum_and_difference", {3, 5}, {8, -2}, 0},
      {"n4_sine_gives_negative_imaginary", {0, 1, 0, -1}, {0, 0, 0, -2}, 0},
      {"n4_alternating_gives_nyquist", {1, -1, 1, -1}, {0, 0, 4, 0}, 0},
      {"n4_constant_gives_dc", {1, 1, 1, 1}, {4, 0, 0, 0}, 0},
      {"n8_impulse_at_0", {1, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 0, 0, 0}, 0},
      {"n8_impulse_at_1", {0, 1, 0, 0, 0, 0, 0, 0}, {1, r, 0, -r, -1, -r, -1, -r}, 0},
      {"n8_ramp",
       {1, 2, 3, 4, 5, 6, 7, 8},
       {36, -4, -4, -4, -4, 4 * (sq2 - 1), 4, 4 * (sq2 + 1)},
       1e-5f},
  };
  for (const WorkedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> out = transform(c.input);
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
      if (c.tolerance == 0) {
        EXPECT_EQ(out[i], c.expected[i]) << "entry " << i;
      } else {
        EXPECT_NEAR(out[i], c.expected[i], c.tolerance) << "entry " << i;
      }
    }
  }
}

TEST(RealFft, RandomInputMatchesDoublePrecisionDft) {
  std::mt19937 rng(20240611u);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (int n : {4, 8, 16, 32, 128, 512, 1024, 4096}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::vector<float> input(static_cast<size_t>(n));
    for (float& v : input) v = static_cast<float>(sample(rng));

    const std::vector<double> exact = packed_dft(input);
    const std::vector<float> out = transform(input);

    // Largest magnitude of the spectrum: |X(0)|, |X(n/2)| and |X(k)| below.
    double largest = std::max(std::fabs(exact[0]), std::fabs(exact[static_cast<size_t>(n / 2)]));
    for (int k = 1; k < n / 2; ++k) {
      largest = std::max(largest, std::hypot(exact[static_cast<size_t>(k)],
                                             exact[static_cast<size_t>(n - k)]));
    }
    const double bound = 1e-6 * largest;
    double worst = 0.0;
    int worst_at = -1;
    for (int i = 0; i < n; ++i) {
      const double err =
          std::fabs(static_cast<double>(out[static_cast<size_t>(i)]) - exact[static_cast<size_t>(i)]);
      if (err > worst) {
        worst = err;
        worst_at = i;
      }
    }
    EXPECT_LE(worst, bound) << "worst entry " << worst_at;
  }
}

// The imaginary part follows the negative exponent: a sine at bin k0 has
// Im X(k0) = -N/2, stored at x[N - k0]; every other entry is zero.
TEST(RealFft, SineGivesNegativeHalfLengthInImaginaryEntry) {
  const int n = 64;
  const int k0 = 5;
  std::vector<float> input(static_cast<size_t>(n));
  for (int t = 0; t < n; ++t) {
    input[static_cast<size_t>(t)] =
        static_cast<float>(std::sin(6.283185307179586 * k0 * t / n));
  }
  const std::vector<float> out = transform(input);
  for (int i = 0; i < n; ++i) {
    const double expected = i == n - k0 ? -n / 2.0 : 0.0;
    EXPECT_NEAR(out[static_cast<size_t>(i)], expected, 1e-4) << "entry " << i;
  }
}

// A plain transcription of the transform's steps, with the roundings where
// the transform makes them: values stored in single precision, the angle
// step from the single-precision 2 pi, t1 rounded before use, t2 in double.
// The permutation is done by reversing index bits directly.
std::vector<float> transcribed_fft(std::vector<float> x) {
  const int n = static_cast<int>(x.size());
  const int m = log2_of(n);
  for (int i = 0; i < n; ++i) {
    int rev = 0;
    for (int b = 0; b < m; ++b) rev |= ((i >> b) & 1) << (m - 1 - b);
    if (i < rev) std::swap(x[static_cast<size_t>(i)], x[static_cast<size_t>(rev)]);
  }
  auto at = [&x](int i) -> float& { return x[static_cast<size_t>(i)]; };
  for (int p = 0; p < n; p += 2) {
    const double a = at(p);
    const double b = at(p + 1);
    at(p) = static_cast<float>(a + b);
    at(p + 1) = static_cast<float>(a - b);
  }
  const float two_pi = static_cast<float>(6.283185307179586);
  for (int r = 2; r <= m; ++r) {
    const int q = 1 << (r - 2);
    const int h = 1 << (r - 1);
    const int g = 1 << r;
    const float e = static_cast<float>(static_cast<double>(two_pi) / g);
    for (int i = 0; i < n; i += g) {
      const double a = at(i);
      const double b = at(i + h);
      at(i) = static_cast<float>(a + b);
      at(i + h) = static_cast<float>(a - b);
      at(i + h + q) = -at(i + h + q);
      for (int j = 1; j < q; ++j) {
        const double angle = j * static_cast<double>(e);
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        const double x1 = at(i + j);
        const double x2 = at(i + h - j);
        const double x3 = at(i + h + j);
        const double x4 = at(i + g - j);
        const double t1 = static_cast<float>(x3 * c + x4 * s);
        const double t2 = x3 * s - x4 * c;
        at(i + g - j) = static_cast<float>(x2 - t2);
        at(i + h + j) = static_cast<float>(-x2 - t2);
        at(i + h - j) = static_cast<float>(x1 - t1);
        at(i + j) = static_cast<float>(x1 + t1);
      }
    }
  }
  return x;
}

TEST(RealFft, BitExactWithStatedRoundings) {
  std::mt19937 rng(7u);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (int n : {16, 512}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::vector<float> input(static_cast<size_t>(n));
    // Scaled by an inexact factor so that the sums carry many bits.
    for (float& v : input) v = static_cast<float>(sample(rng)) * 0.3f;
    const std::vector<float> want = transcribed_fft(input);
    const std::vector<float> got = transform(input);
    int differing = 0;
    int first = -1;
    for (size_t i = 0; i < want.size(); ++i) {
      if (std::memcmp(&want[i], &got[i], sizeof(float)) != 0) {
        if (first < 0) first = static_cast<int>(i);
        ++differing;
      }
    }
    EXPECT_EQ(differing, 0) << "first differing entry " << first << ": "
                            << (first < 0 ? 0.0f : got[static_cast<size_t>(first)]) << " vs "
                            << (first < 0 ? 0.0f : want[static_cast<size_t>(first)]);
  }
}

// The pair transform against two single transforms, compared bit for bit on
// every size the tool can use. Each row gives the two inputs as functions of
// the sample index; the rows differ between ref and eval so that a value
// carried from one lane into the other shows.
TEST(RealFftPair, SameBitsAsTwoSingleTransforms) {
  std::mt19937 rng(31u);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  struct Row {
    const char* name;
    float (*ref)(int t, int n, float noise);
    float (*eval)(int t, int n, float noise);
  };
  const Row rows[] = {
      {"noise_and_scaled_noise", [](int, int, float v) { return v; },
       [](int, int, float v) { return v * 0.3f; }},
      {"impulse_and_zeros", [](int t, int, float) { return t == 1 ? 1.0f : 0.0f; },
       [](int, int, float) { return 0.0f; }},
      {"constant_and_alternating", [](int, int, float) { return -32768.0f; },
       [](int t, int, float) { return t % 2 == 0 ? 32767.0f : -32768.0f; }},
      {"sine_and_windowed_noise",
       [](int t, int n, float) {
         return static_cast<float>(20000.0 * std::sin(6.283185307179586 * 3.0 * t / n));
       },
       [](int t, int n, float v) {
         return v * static_cast<float>(0.54 - 0.46 * std::cos(6.283185307179586 * t / n));
       }},
      {"short_windowed_noise_zero_filled",
       [](int t, int n, float v) { return t < n / 2 + 1 ? v * 0.3137f : 0.0f; },
       [](int t, int, float v) { return t < 3 ? v * 0.0801f : 0.0f; }},
  };
  for (int m = 1; m <= 12; ++m) {
    const int n = 1 << m;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", n = " + std::to_string(n));
      std::vector<float> ref(static_cast<size_t>(n));
      std::vector<float> eval(static_cast<size_t>(n));
      for (int t = 0; t < n; ++t) {
        ref[static_cast<size_t>(t)] = row.ref(t, n, static_cast<float>(sample(rng)));
        eval[static_cast<size_t>(t)] = row.eval(t, n, static_cast<float>(sample(rng)));
      }
      const std::vector<float> ref_input = ref;
      const std::vector<float> eval_input = eval;
      std::vector<float> pair(static_cast<size_t>(2 * n + kGuard), kSentinel);
      tarvik::real_fft_pair(ref.data(), eval.data(), pair.data(), n, m);

      EXPECT_EQ(ref, ref_input);
      EXPECT_EQ(eval, eval_input);
      std::vector<float> got_ref(static_cast<size_t>(n));
      std::vector<float> got_eval(static_cast<size_t>(n));
      for (size_t t = 0; t < static_cast<size_t>(n); ++t) {
        got_ref[t] = pair[2 * t];
        got_eval[t] = pair[2 * t + 1];
      }
      const std::vector<float> want_ref = transform(ref_input);
      const std::vector<float> want_eval = transform(eval_input);
      EXPECT_EQ(std::memcmp(got_ref.data(), want_ref.data(), want_ref.size() * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(got_eval.data(), want_eval.data(), want_eval.size() * sizeof(float)),
                0);
      for (int i = 2 * n; i < 2 * n + kGuard; ++i) {
        EXPECT_EQ(pair[static_cast<size_t>(i)], kSentinel) << "pair entry " << i;
      }
    }
  }
}

}  // namespace
