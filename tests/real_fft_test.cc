// The in-place real FFT: worked transforms, agreement with a plain DFT,
// the sign of the imaginary part, bit-exactness of its rounding steps, and
// the pair transform giving the single transform's bits.
#include "analysis/real_fft.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <algorithm>
#include <cmath>
#include <limits>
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
  tarvik::real_fft(x.data(), tarvik::make_twiddle_table(n, log2_of(n)));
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

// Samples of a 31-bit LCG, times the single-precision 0.3, so that the sums
// carry many bits.
std::vector<float> lcg_input(int n) {
  std::vector<float> x;
  uint32_t state = 1;
  for (int i = 0; i < n; ++i) {
    state = (state * 1103515245u + 12345u) & 0x7fffffffu;
    x.push_back(static_cast<float>(static_cast<int>(state >> 15) - 32768) * 0.3f);
  }
  return x;
}

// Every rounding of the transform (single-precision stores, the angle from
// the single-precision 2 pi advanced by adding the rounded step, t1 rounded
// before use, t2 kept in double) shows in the last bits of these spectra.
// The expected values come from the independent model in tools/crosscheck.
TEST(RealFft, BitExactWithStatedRoundings) {
  const std::vector<float> input16 = lcg_input(16);
  const std::vector<float> want_input16 = {
      0x1.106668p+8f, -0x1.8e74cep+12f, -0x1.d6499ap+11f, 0x1.537334p+9f,
      0x1.1304p+13f, -0x1.936334p+12f, 0x1.f0fccep+11f, -0x1.502b34p+12f,
      -0x1.9b999ap+6f, -0x1.cd2802p+12f, -0x1.ff5002p+12f, -0x1.0f3ccep+11f,
      -0x1.11cp+12f, -0x1.444334p+11f, 0x1.2904cep+13f, 0x1.5bd99ap+9f,
  };
  ASSERT_EQ(input16, want_input16);
  const std::vector<float> want16 = {
      -0x1.65039cp+14f, 0x1.020da4p+14f, -0x1.335b02p+13f, -0x1.3d227cp+13f,
      0x1.7d9998p+11f, -0x1.8c1adcp+11f, 0x1.4d581p+10f, -0x1.a843e8p+10f,
      0x1.123e9ap+15f, 0x1.dd34c2p+13f, -0x1.7c866p+14f, -0x1.2e19bep+13f,
      0x1.03d068p+14f, 0x1.1d5e3cp+14f, 0x1.9df808p+14f, -0x1.298506p+13f,
  };
  const std::vector<float> got16 = transform(input16);
  for (size_t i = 0; i < want16.size(); ++i) {
    EXPECT_TRUE(std::memcmp(&want16[i], &got16[i], sizeof(float)) == 0)
        << "entry " << i << ": " << got16[i] << " vs " << want16[i];
  }
  EXPECT_EQ(tarvik_test::bit_hash(got16.data(), got16.size()), 0x452bc89cac09fc2cu);

  const std::vector<float> got512 = transform(lcg_input(512));
  const std::pair<size_t, float> entries512[] = {
      {0, -0x1.7be266p+16f},   {1, 0x1.7062bep+17f},   {100, 0x1.dee8dep+16f}, {255, 0x1.c5380cp+16f},
      {256, 0x1.1a35fcp+15f}, {257, -0x1.18d6fcp+16f}, {400, 0x1.2b3d4ap+16f}, {511, -0x1.23f48p+16f},
  };
  for (const auto& [index, value] : entries512) {
    EXPECT_TRUE(std::memcmp(&got512[index], &value, sizeof(float)) == 0)
        << "entry " << index << ": " << got512[index] << " vs " << value;
  }
  EXPECT_EQ(tarvik_test::bit_hash(got512.data(), got512.size()), 0xef12cc854acd0719u);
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
      tarvik::real_fft_pair(ref.data(), eval.data(), pair.data(), tarvik::make_twiddle_table(n, m));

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

// Inputs for the table and lane checks: each row fills window w of size n.
// Beside 16-bit noise there are wide-range values (zeros of both signs,
// subnormals, values whose products overflow single precision) and rows
// holding an infinity or a NaN, which must stay in the lanes they belong to.
struct SpecialRow {
  const char* name;
  float (*value)(int t, int w, std::mt19937& rng);
};

float wide_value(std::mt19937& rng) {
  const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-45f, std::numeric_limits<float>::min(),
                            3.0e38f, -3.4e38f, 1.0f, -32768.0f, 32767.0f};
  std::uniform_int_distribution<int> pick(0, 19);
  const int k = pick(rng);
  if (k < 10) return specials[k];
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-140, 120);
  return std::ldexp(mantissa(rng), exponent(rng));
}

const SpecialRow kSpecialRows[] = {
    {"int16_noise",
     [](int, int, std::mt19937& rng) {
       return static_cast<float>(std::uniform_int_distribution<int>(-32768, 32767)(rng));
     }},
    {"wide_range_zeros_subnormals_overflow",
     [](int, int, std::mt19937& rng) { return wide_value(rng); }},
    {"infinity_in_window_1",
     [](int t, int w, std::mt19937& rng) {
       return w == 1 && t == 3 ? std::numeric_limits<float>::infinity() : wide_value(rng);
     }},
    {"nan_in_window_2",
     [](int t, int w, std::mt19937& rng) {
       return w == 2 && t == 1 ? std::numeric_limits<float>::quiet_NaN() : wide_value(rng);
     }},
    // Digital silence: a spectrum of zeros whose signs the butterflies set.
    {"silent_windows_0_and_6",
     [](int, int w, std::mt19937& rng) { return w == 0 || w == 6 ? 0.0f : wide_value(rng); }},
    {"nan_in_window_5_infinity_in_window_7",
     [](int t, int w, std::mt19937& rng) {
       if (w == 5 && t == 2) return std::numeric_limits<float>::quiet_NaN();
       if (w == 7 && t == 0) return -std::numeric_limits<float>::infinity();
       return wide_value(rng);
     }},
};

// The same bits, or both NaN: which NaN an operation gives when both of its
// operands are NaN depends on the operands' order, which no figure shows.
bool same_value(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Counts the entries of lane `lane` of an interleaved array of `lanes`
// windows that differ from `want`.
int lane_mismatches(const std::vector<float>& work, int lanes, int lane,
                    const std::vector<float>& want) {
  int bad = 0;
  for (size_t t = 0; t < want.size(); ++t) {
    if (!same_value(work[t * static_cast<size_t>(lanes) + static_cast<size_t>(lane)], want[t])) {
      ++bad;
    }
  }
  return bad;
}

// A table cut from a larger one holds the bits of one made for its size,
// and its transform those of the reference transform.
TEST(RealFftTable, TableCutFromALargerOneIsTheSameTable) {
  const tarvik::TwiddleTable largest = tarvik::make_twiddle_table(1 << 15, 15);
  for (int m = 1; m <= 15; ++m) {
    SCOPED_TRACE("m = " + std::to_string(m));
    const tarvik::TwiddleTable made = tarvik::make_twiddle_table(1 << m, m);
    const tarvik::TwiddleTable cut = tarvik::first_twiddle_stages(largest, m);
    EXPECT_EQ(cut.n, made.n);
    EXPECT_EQ(cut.m, made.m);
    EXPECT_EQ(cut.first, made.first);
    EXPECT_EQ(cut.cos, made.cos);
    EXPECT_EQ(cut.sin, made.sin);
  }
  const tarvik::TwiddleTable cut = tarvik::first_twiddle_stages(largest, 12);
  std::vector<float> x(4096);
  for (size_t t = 0; t < x.size(); ++t) x[t] = static_cast<float>(std::sin(0.37 * static_cast<double>(t)) * 1000.0);
  std::vector<float> want = x;
  tarvik::real_fft_reference(want.data(), 4096, 12);
  tarvik::real_fft(x.data(), cut);
  EXPECT_EQ(x, want);
}

// The table holds what the transform evaluated anew for every group: the
// table-driven single, pair (both paths), four-lane and eight-lane
// transforms give the reference transform's bits in every lane, on every
// size. The wide paths run where the CPU has them; the test says which it
// could not run.
TEST(RealFftTable, TableDrivenTransformsGiveTheFreshEvaluationsBits) {
  const bool four_lanes = tarvik::lanes_available() == tarvik::LanePath::kFourLane;
  const bool eight_lanes =
      tarvik::lanes_available(tarvik::LanePath::kEightLane) == tarvik::LanePath::kEightLane;
  constexpr int kWindows = 8;
  std::mt19937 rng(17u);
  for (int m = 1; m <= 12; ++m) {
    const int n = 1 << m;
    const size_t un = static_cast<size_t>(n);
    const tarvik::TwiddleTable table = tarvik::make_twiddle_table(n, m);
    for (const SpecialRow& row : kSpecialRows) {
      SCOPED_TRACE(std::string(row.name) + ", n = " + std::to_string(n));
      std::vector<std::vector<float>> in(kWindows, std::vector<float>(un));
      for (int w = 0; w < kWindows; ++w) {
        for (int t = 0; t < n; ++t) in[static_cast<size_t>(w)][static_cast<size_t>(t)] = row.value(t, w, rng);
      }
      std::vector<std::vector<float>> want = in;
      for (std::vector<float>& x : want) tarvik::real_fft_reference(x.data(), n, m);
      const float* inputs[kWindows];
      for (int w = 0; w < kWindows; ++w) inputs[w] = in[static_cast<size_t>(w)].data();

      for (int w = 0; w < kWindows; ++w) {
        std::vector<float> x = in[static_cast<size_t>(w)];
        tarvik::real_fft(x.data(), table);
        EXPECT_EQ(lane_mismatches(x, 1, 0, want[static_cast<size_t>(w)]), 0) << "single, window " << w;
      }
      for (tarvik::LanePath path : {tarvik::LanePath::kPlain, tarvik::LanePath::kTwoLane}) {
        std::vector<float> pair(2 * un + kGuard, kSentinel);
        tarvik::real_fft_pair(in[0].data(), in[1].data(), pair.data(), table, path);
        const int lanes = path == tarvik::LanePath::kPlain ? 1 : 2;
        EXPECT_EQ(lane_mismatches(pair, 2, 0, want[0]), 0) << lanes << "-lane pair, reference";
        EXPECT_EQ(lane_mismatches(pair, 2, 1, want[1]), 0) << lanes << "-lane pair, evaluated";
        EXPECT_EQ(pair[2 * un], kSentinel);
      }
      if (four_lanes) {
        std::vector<float> quad(4 * un + kGuard, kSentinel);
        tarvik::real_fft_quad(inputs, quad.data(), table);
        for (int w = 0; w < 4; ++w) {
          EXPECT_EQ(lane_mismatches(quad, 4, w, want[static_cast<size_t>(w)]), 0)
              << "four lanes, window " << w;
        }
        EXPECT_EQ(quad[4 * un], kSentinel);
      }
      if (eight_lanes) {
        std::vector<float> oct(8 * un + kGuard, kSentinel);
        tarvik::real_fft_oct(inputs, oct.data(), table);
        for (int w = 0; w < 8; ++w) {
          EXPECT_EQ(lane_mismatches(oct, 8, w, want[static_cast<size_t>(w)]), 0)
              << "eight lanes, window " << w;
        }
        EXPECT_EQ(oct[8 * un], kSentinel);
      }
    }
  }
  if (!four_lanes) GTEST_SKIP() << "this CPU has no AVX2: the four- and eight-lane transforms were not run";
  if (!eight_lanes) {
    GTEST_SKIP() << "this CPU (or its system) has no AVX-512F: the eight-lane transform was not run";
  }
}

// The twiddles of one stage, as the transform has always formed them: the
// angle from the single-precision 2 pi over the span, advanced by adding
// that step in double precision.
TEST(RealFftTable, HoldsEachStagesAnglesCosinesAndSines) {
  const tarvik::TwiddleTable table = tarvik::make_twiddle_table(64, 6);
  ASSERT_EQ(table.cos.size(), 1u + 3u + 7u + 15u);  // stages 3 .. 6: 2^(r-2) - 1 each
  EXPECT_EQ(table.first[3], 0);
  EXPECT_EQ(table.first[4], 1);
  EXPECT_EQ(table.first[5], 4);
  EXPECT_EQ(table.first[6], 11);
  // Stage 3, j = 1: angle 2 pi / 8 with the single-precision 2 pi.
  const double angle = static_cast<double>(6.2831855f / 8.0f);
  EXPECT_EQ(table.cos[0], std::cos(angle));
  EXPECT_EQ(table.sin[0], std::sin(angle));
  // Stage 6, j = 3: the step added to itself in double precision.
  const double step = static_cast<double>(6.2831855f / 64.0f);
  const double third = step + step + step;
  EXPECT_EQ(table.cos[11 + 2], std::cos(third));
  EXPECT_EQ(table.sin[11 + 2], std::sin(third));
}

}  // namespace
