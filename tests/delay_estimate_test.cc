// The delay estimate through the public API: the table of aligned and
// delayed speech pairs made by tests/delay/make_pairs.py, and the signals
// that must give no estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/tarvik.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<int16_t> read_samples(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const unsigned lo = static_cast<unsigned char>(bytes[2 * i]);
    const unsigned hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

tarvik::DelayEstimate estimate(const std::vector<int16_t>& r, const std::vector<int16_t>& e,
                               double fs) {
  return tarvik::estimate_delay(r.data(), r.size(), e.data(), e.size(), fs);
}

// White noise from a fixed seed, of about the given RMS.
std::vector<int16_t> noise(size_t n, uint32_t seed, double rms) {
  std::vector<int16_t> x(n);
  uint32_t state = seed;
  for (size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
      state = state * 1664525u + 1013904223u;
      sum += static_cast<double>(state >> 8) / 16777216.0 - 0.5;
    }
    x[i] = static_cast<int16_t>(std::lround(sum * rms * std::sqrt(3.0)));
  }
  return x;
}

// The pairs of the table (made by the generator at build time, see the
// CMake test fixture): an aligned pair must give no warning (no estimate,
// or lag 0 with the same polarity), a delayed one its lag and polarity.
TEST(DelayEstimate, SpeechPairTable) {
  const char* dir = std::getenv("TARVIK_DELAY_PAIRS");
  if (dir == nullptr || !std::ifstream(std::string(dir) + "/pairs.csv")) {
    GTEST_SKIP() << "no pair table (TARVIK_DELAY_PAIRS): it needs espeak-ng, sox and NumPy";
  }
  std::ifstream table(std::string(dir) + "/pairs.csv");
  std::string line;
  std::getline(table, line);  // header
  int aligned = 0;
  int delayed = 0;
  while (std::getline(table, line)) {
    std::stringstream fields(line);
    std::string name, rate, lag, inverted, reference, evaluated;
    std::getline(fields, name, ',');
    std::getline(fields, rate, ',');
    std::getline(fields, lag, ',');
    std::getline(fields, inverted, ',');
    std::getline(fields, reference, ',');
    std::getline(fields, evaluated, ',');
    const double fs = std::stod(rate);
    const tarvik::DelayEstimate d = estimate(read_samples(std::string(dir) + "/" + reference),
                                             read_samples(std::string(dir) + "/" + evaluated), fs);
    const int64_t want_lag = std::stoll(lag);
    const bool want_inverted = inverted == "1";
    SCOPED_TRACE(name + " at " + rate + " Hz: found " + std::to_string(d.found) + " lag " +
                 std::to_string(d.lag) + " correlation " + std::to_string(d.correlation) +
                 " at lag 0 " + std::to_string(d.correlation_at_zero));
    if (want_lag == 0 && !want_inverted) {
      ++aligned;
      EXPECT_FALSE(d.found && (d.lag != 0 || d.inverted));
    } else {
      ++delayed;
      EXPECT_TRUE(d.found);
      EXPECT_EQ(d.lag, want_lag);
      EXPECT_EQ(d.inverted, want_inverted);
      if (want_lag != 0) {
        EXPECT_GT(std::fabs(d.correlation), std::fabs(d.correlation_at_zero));
      }
    }
  }
  EXPECT_GT(aligned, 0);
  EXPECT_GT(delayed, 0);
}

TEST(DelayEstimate, NoEstimateWithoutAResemblance) {
  const double fs = 16000;
  const std::vector<int16_t> silence(80000, 0);
  const std::vector<int16_t> hiss(80000, 0);
  const std::vector<int16_t> a = noise(80000, 1, 1000);
  const std::vector<int16_t> b = noise(80000, 2, 1000);
  std::vector<int16_t> lsb(80000, 0);  // a mean square below 1: still silence
  for (size_t i = 0; i < lsb.size(); i += 3) lsb[i] = 1;
  struct Case {
    const char* name;
    const std::vector<int16_t>& reference;
    const std::vector<int16_t>& evaluated;
  } cases[] = {
      {"silence", silence, silence},       {"noise against silence", a, silence},
      {"silence against noise", silence, a}, {"unrelated noise", a, b},
      {"noise against one-bit dither", a, lsb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tarvik::DelayEstimate d = estimate(c.reference, c.evaluated, fs);
    EXPECT_FALSE(d.found);
    EXPECT_TRUE(std::isnan(d.correlation));
  }
  // Both non-silent: the correlation at lag 0 is still given.
  const tarvik::DelayEstimate d = estimate(a, b, fs);
  EXPECT_LT(std::fabs(d.correlation_at_zero), 0.05);
}

// A delayed copy of white noise, found at every rate up to the range's
// end, in both directions; the prefix and the range as documented.
TEST(DelayEstimate, RangeAndPrefix) {
  for (const double fs : {8000.0, 48000.0}) {
    const int64_t range = tarvik::delay_range(fs);
    EXPECT_EQ(range, static_cast<int64_t>(fs / 2));
    EXPECT_EQ(tarvik::delay_prefix_length(fs), static_cast<int64_t>(fs * 30));
    const std::vector<int16_t> x = noise(static_cast<size_t>(fs * 3), 3, 2000);
    for (const int64_t lag : {range, -range, range + 1}) {
      SCOPED_TRACE(std::to_string(fs) + " Hz, lag " + std::to_string(lag));
      const size_t shift = static_cast<size_t>(std::llabs(lag));
      std::vector<int16_t> r(x.begin(), x.end() - static_cast<std::ptrdiff_t>(shift));
      std::vector<int16_t> e(x.begin() + static_cast<std::ptrdiff_t>(shift), x.end());
      // r[n + shift] = e[n]... arranged so that the evaluated side lags by `lag`.
      if (lag > 0) std::swap(r, e);
      const tarvik::DelayEstimate d = estimate(r, e, fs);
      EXPECT_EQ(d.max_lag, range);
      if (std::llabs(lag) <= range) {
        EXPECT_TRUE(d.found);
        EXPECT_EQ(d.lag, lag);
        EXPECT_EQ(d.correlation, 1.0);
      } else {
        EXPECT_FALSE(d.found && d.lag == lag);  // beyond the range
      }
    }
  }
  // A short pair searches at most half its length; one sample longer than
  // the prefix changes nothing.
  const std::vector<int16_t> y = noise(1000, 4, 2000);
  EXPECT_EQ(estimate(y, y, 16000).max_lag, 500);
  const std::vector<int16_t> longer = noise(480001, 5, 2000);
  std::vector<int16_t> changed = longer;
  changed.back() = 30000;
  const tarvik::DelayEstimate d1 = estimate(longer, longer, 16000);
  const tarvik::DelayEstimate d2 = estimate(longer, changed, 16000);
  EXPECT_EQ(d1.samples, 480000);
  EXPECT_EQ(d1.correlation_at_zero, d2.correlation_at_zero);
  // A rate the engine refuses is refused with the engine's error.
  for (const double fs : {44100.0, 0.0, 16000.5}) {
    try {
      estimate(y, y, fs);
      ADD_FAILURE() << fs;
    } catch (const tarvik::Error& error) {
      EXPECT_EQ(error.setting(), tarvik::Setting::kSamplingFrequency);
      EXPECT_EQ(error.value(), fs);
      EXPECT_STREQ(error.what(), "Incorrect sampling frequency specified.");
    }
  }
}

// The correlations are exact sums: full-scale negative samples, whose
// pairs of products reach 2^31, and the halves of opposite sign that
// nearly cancel (the figure computed by hand in exact integers).
TEST(DelayEstimate, FullScaleSamplesSumExactly) {
  const std::vector<int16_t> r(32000, -32768);
  std::vector<int16_t> e(32000, -32768);
  for (size_t i = 16000; i < e.size(); ++i) e[i] = 32767;
  EXPECT_EQ(estimate(r, e, 16000).correlation_at_zero, 0x1.000100007fff8p-16);
}

// The exact lag is taken on the loudest second of the reference, here half
// a second of full-scale samples, most in neighbouring pairs of -32768 whose
// squares sum to 2^31: only that stretch is delayed in the evaluated signal,
// so an energy that wrapped would pick a second that says nothing of the lag.
// At every rate, since each rate sums the energies in runs of its own length.
TEST(DelayEstimate, LoudestStretchOfFullScaleSamples) {
  for (const size_t fs : {8000, 16000, 32000, 48000}) {
    SCOPED_TRACE(fs);
    const size_t n = 3 * fs;
    const size_t first = fs * 5 / 4;
    const size_t end = fs * 7 / 4;
    std::vector<int16_t> r = noise(n, 11, 300);
    const std::vector<int16_t> pulses = noise(n, 13, 3000);
    for (size_t i = first; i < end; i += 2) {
      r[i] = r[i + 1] = pulses[i] > 3000 ? 32767 : -32768;
    }
    std::vector<int16_t> e = noise(n, 12, 300);
    for (size_t i = first + 37; i < end + 37; ++i) e[i] = r[i - 37];
    const tarvik::DelayEstimate d = estimate(r, e, static_cast<double>(fs));
    EXPECT_TRUE(d.found);
    EXPECT_EQ(d.lag, 37);
    EXPECT_FALSE(d.inverted);
  }
}

// Estimates from several threads at once agree.
TEST(DelayEstimate, ThreadsAgree) {
  const std::vector<int16_t> x = noise(48000, 6, 3000);
  std::vector<int16_t> e(x.size(), 0);
  for (size_t i = 37; i < x.size(); ++i) e[i] = x[i - 37];
  std::vector<tarvik::DelayEstimate> out(6);
  std::vector<std::thread> threads;
  for (auto& o : out) threads.emplace_back([&] { o = estimate(x, e, 16000); });
  for (auto& t : threads) t.join();
  for (const auto& o : out) {
    EXPECT_TRUE(o.found);
    EXPECT_EQ(o.lag, 37);
    EXPECT_EQ(o.correlation, out[0].correlation);
  }
}

// One workspace kept over pairs of every rate and of several lengths (as a
// batch's thread keeps it) gives every field of every estimate exactly as a
// workspace of its own does: nothing of one pair is read by the next.
TEST(DelayEstimate, KeptWorkspaceGivesTheFreshAnswers) {
  struct Case {
    double fs;
    double seconds;
    int lag;
    bool inverted;
  };
  const Case cases[] = {{48000, 3, 37, false}, {8000, 1, -20, true}, {16000, 0.3, 5, false},
                        {32000, 2, 300, false}, {16000, 12, -41, true}, {48000, 1.5, 0, false}};
  tarvik::DelayWorkspace workspace;
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fs);
    SCOPED_TRACE(c.seconds);
    const size_t n = static_cast<size_t>(c.fs * c.seconds);
    const std::vector<int16_t> r = noise(n, ++seed, 3000);
    std::vector<int16_t> e = noise(n, ++seed, 300);
    for (size_t i = 0; i < n; ++i) {
      const int64_t from = static_cast<int64_t>(i) - c.lag;
      if (from < 0 || from >= static_cast<int64_t>(n)) continue;
      const int v = e[i] / 4 + (c.inverted ? -1 : 1) * r[static_cast<size_t>(from)] / 2;
      e[i] = static_cast<int16_t>(v);
    }
    const tarvik::DelayEstimate fresh = estimate(r, e, c.fs);
    const tarvik::DelayEstimate kept =
        tarvik::estimate_delay(r.data(), r.size(), e.data(), e.size(), c.fs, workspace);
    EXPECT_TRUE(fresh.found);
    EXPECT_EQ(fresh.lag, c.lag);
    EXPECT_EQ(kept.found, fresh.found);
    EXPECT_EQ(kept.lag, fresh.lag);
    EXPECT_EQ(kept.inverted, fresh.inverted);
    EXPECT_EQ(kept.correlation, fresh.correlation);
    EXPECT_EQ(kept.correlation_at_zero, fresh.correlation_at_zero);
    EXPECT_EQ(kept.samples, fresh.samples);
    EXPECT_EQ(kept.max_lag, fresh.max_lag);
  }
}

}  // namespace
