// In-process checks of the spectrum scan, the distortion walk's coverage,
// the segmental SNR sums and the frames measured side by side: the bin
// ranges, counts and bits that the end-to-end figures only show indirectly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "analysis/real_fft.h"
#include "measures/log_spectral_distortion.h"
#include "measures/seg_snr.h"
#include "measures/spectrum_scan.h"

namespace {

using tarvik::CriticalBandSet;
using tarvik::SpectrumScan;

// The default band set at 16000 Hz after the clamp to Fs/2, with the
// default 20 ms frames: n_fft 512, bin width 31.25 Hz.
CriticalBandSet default_set_16k() {
  CriticalBandSet edges{};
  edges[0] = 3750.0f;
  edges[1] = 7300.0f;
  edges[2] = 8000.0f;
  edges[3] = 8000.0f;
  return edges;
}
const float kBinWidth = 16000.0f / 512.0f;
const int kNfft = 512;

struct Taken {
  int first = -1;
  int last = -1;
  int count = 0;
};

Taken take(SpectrumScan& scan, float edge) {
  Taken t;
  tarvik::take_band(scan, edge, kBinWidth, [&](int k) {
    if (t.first < 0) t.first = k;
    EXPECT_EQ(k, t.first + t.count) << "bins are taken in order";
    t.last = k;
    ++t.count;
  });
  return t;
}

TEST(Measures, BandWalkBinRangesOfTheDefaultSetAt16k) {
  const CriticalBandSet edges = default_set_16k();
  SpectrumScan scan = tarvik::start_spectrum_scan(0, edges, kBinWidth);
  EXPECT_EQ(scan.k, 1);
  EXPECT_EQ(scan.f, 31.25);

  // 3750 Hz is bin 120 exactly: a bin on an edge belongs to the band below.
  const Taken band0 = take(scan, edges[0]);
  EXPECT_EQ(band0.first, 1);
  EXPECT_EQ(band0.last, 120);
  EXPECT_EQ(band0.count, 120);
  const Taken band1 = take(scan, edges[1]);
  EXPECT_EQ(band1.first, 121);
  EXPECT_EQ(band1.last, 233);
  // Band 2 ends with the Nyquist bin 256.
  const Taken band2 = take(scan, edges[2]);
  EXPECT_EQ(band2.first, 234);
  EXPECT_EQ(band2.last, 256);
  EXPECT_EQ(scan.k, 257);
  EXPECT_EQ(scan.f, 257 * 31.25);
  // The zero-width band behind it takes nothing.
  EXPECT_EQ(take(scan, edges[3]).count, 0);
}

TEST(Measures, ScanSetUpSkipsTheBandsBelowFirstBand) {
  const CriticalBandSet edges = default_set_16k();
  struct Case {
    int16_t first_band;
    int k;
  };
  const Case cases[] = {
      {1, 121},  // bin 120 at 3750 Hz is still skipped
      {2, 234},
      {3, 257},  // above Fs/2
      {5, 1},    // an edge of 0 skips nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_band);
    const SpectrumScan scan = tarvik::start_spectrum_scan(c.first_band, edges, kBinWidth);
    EXPECT_EQ(scan.k, c.k);
    EXPECT_EQ(scan.f, c.k * 31.25);
  }
}

TEST(Measures, DistortionCoverage) {
  const CriticalBandSet edges = default_set_16k();
  struct Case {
    int16_t first_band;
    int16_t last_band;
    int bins;
    int bands;
  };
  const Case cases[] = {
      {0, 24, 256, 3},  // bins 1..256; the walk ends at the band reaching Fs/2
      {1, 24, 136, 2},  // bins 121..256
      {0, 1, 233, 2},   // last_band ends it early
      {2, 2, 23, 1},
      {3, 1, 0, 0},     // starts above Fs/2
      {2, 1, 0, 0},     // first band above last band
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_band << ".." << c.last_band);
    const SpectrumScan scan = tarvik::start_spectrum_scan(c.first_band, edges, kBinWidth);
    const tarvik::LsdCoverage coverage =
        tarvik::lsd_coverage(scan, edges, kBinWidth, kNfft, c.first_band, c.last_band);
    EXPECT_EQ(coverage.bins, c.bins);
    EXPECT_EQ(coverage.bands, c.bands);
  }
}

// The expected sums come from the independent model in tools/crosscheck.
TEST(Measures, SegSnrOfConstantAndSilentFrames) {
  const int n = 160;
  tarvik::SegSnr snr;
  tarvik::reset_seg_snr(snr);
  EXPECT_EQ(tarvik::finish_seg_snr(snr), 0.0);  // no frame: 0 / 0.01

  // A silent reference frame has level 0 and changes neither sum, however
  // loud the evaluated frame is.
  const std::vector<float> silent(n, 0.0f);
  const std::vector<float> loud(n, 500.0f);
  tarvik::accumulate_seg_snr(snr, silent.data(), loud.data(), n);
  EXPECT_EQ(snr.level_sum, 0.01f);
  EXPECT_EQ(snr.weighted_snr_sum, 0.0f);

  // About 20 dB at a level of about 60 dB.
  const std::vector<float> ref(n, 1000.0f);
  const std::vector<float> eval(n, 900.0f);
  tarvik::accumulate_seg_snr(snr, ref.data(), eval.data(), n);
  EXPECT_EQ(snr.level_sum, 0x1.e0147ap+5f);
  EXPECT_EQ(snr.weighted_snr_sum, 0x1.2cp+10f);

  // An evaluated frame of opposite sign: noise 4 x signal, about -6 dB.
  const std::vector<float> quiet(n, 300.0f);
  const std::vector<float> inverted(n, -300.0f);
  // Five of them outweigh the first frame: seg_snr goes negative.
  for (int i = 0; i < 5; ++i) {
    tarvik::accumulate_seg_snr(snr, quiet.data(), inverted.data(), n);
  }
  EXPECT_EQ(snr.level_sum, 0x1.33b8dcp+8f);
  EXPECT_EQ(snr.weighted_snr_sum, -0x1.235528p+8f);
  EXPECT_EQ(tarvik::finish_seg_snr(snr), -0x1.e4bb06add7666p-1);
}

TEST(Measures, DistortionWithoutMeasuredFrameIsZero) {
  tarvik::LogSpectralDistortion lsd;
  lsd.lsd_bin_acc = 3.0f;
  lsd.lsd_band_acc = 4.0f;
  tarvik::reset_lsd(lsd);
  const tarvik::LsdResult result = tarvik::finish_lsd(lsd);
  EXPECT_EQ(result.lsd_bin, 0.0f);
  EXPECT_EQ(result.lsd_band, 0.0f);
}


bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool has_avx2() {
  return tarvik::lanes_available() == tarvik::LanePath::kFourLane;
}

// A small deterministic generator of test values.
struct Noise {
  uint32_t state;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  // Uniform in [-1, 1).
  float uniform() { return static_cast<float>(next()) / 8388608.0f - 1.0f; }
};

// Frames measured side by side give each frame the bits it gets alone: the
// per-frame terms (where a rounding left out of one band's step shows), over
// band walks with many bands, a band without bins, more bins than one chunk
// of the side-by-side walk, and spectra where the two arguments of a bin
// are equal (silent in both, or the same).
TEST(Measures, DistortionOfFramesSideBySideHasTheBitsOfEachFrame) {
  if (!has_avx2()) GTEST_SKIP() << "this CPU has no AVX2: frames are measured one by one";
  struct Case {
    const char* label;
    int n_fft;
    float bin_width;
    int16_t first_band;
    int16_t last_band;
  };
  // 25 edges 150 Hz apart from 100 Hz, one repeated (a band without bins),
  // the last at 4000 Hz: at 16 kHz, 25 bands over every bin up to 4000 Hz.
  CriticalBandSet many{};
  for (int i = 0; i < 25; ++i) many[static_cast<size_t>(i)] = 100.0f + 150.0f * static_cast<float>(i);
  many[7] = many[6];
  many[24] = 8000.0f;
  const Case cases[] = {
      {"512 points, 25 bands", 512, 16000.0f / 512.0f, 0, 24},
      {"4096 points, 1792 bins over two chunks", 4096, 16000.0f / 4096.0f, 0, 24},
      {"from band 5 to 9", 512, 16000.0f / 512.0f, 5, 9},
      {"no bin: the first band above the last", 512, 16000.0f / 512.0f, 9, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SpectrumScan scan = tarvik::start_spectrum_scan(c.first_band, many, c.bin_width);
    const tarvik::LsdWalk walk =
        tarvik::make_lsd_walk(scan, many, c.bin_width, c.n_fft, c.first_band, c.last_band);
    for (int frames : {2, 4}) {
      SCOPED_TRACE(testing::Message() << frames << " frames");
      const int lanes = 2 * frames;
      Noise noise{static_cast<uint32_t>(c.n_fft + frames)};
      for (int trial = 0; trial < 30; ++trial) {
        std::vector<float> spectra(static_cast<size_t>(lanes * c.n_fft));
        for (size_t t = 0; t < spectra.size(); ++t) {
          spectra[t] = 1000.0f * noise.uniform() * noise.uniform();
        }
        for (size_t t = 0; t < static_cast<size_t>(c.n_fft); ++t) {
          float* const entry = spectra.data() + t * static_cast<size_t>(lanes);
          // Frame 0: the evaluated spectrum is the reference in every
          // third entry; frame 1: both silent in a stretch of bins.
          if (t % 3 == 0) entry[1] = entry[0];
          if (t >= 40 && t < 90) entry[2] = entry[3] = 0.0f;
          if (frames == 4 && trial % 2 == 0) entry[7] = entry[6];  // frame 3 alike
        }
        tarvik::LsdFrame got[4];
        tarvik::lsd_frames(walk, spectra.data(), lanes, 0, c.n_fft, frames, got);
        for (int f = 0; f < frames; ++f) {
          const tarvik::LsdFrame want =
              tarvik::lsd_frame(walk, spectra.data(), lanes, 2 * f, c.n_fft);
          EXPECT_TRUE(same_bits(got[f].bin_term, want.bin_term))
              << "frame " << f << ": " << got[f].bin_term << " / " << want.bin_term;
          EXPECT_TRUE(same_bits(got[f].band_term, want.band_term))
              << "frame " << f << ": " << got[f].band_term << " / " << want.band_term;
        }
        if (frames == 4 && trial % 2 == 0 && walk.coverage.bins > 0) {
          EXPECT_EQ(got[3].bin_term, 0.0);
        }
      }
    }
  }
}

// Frames whose SNR sums go side by side give each frame the bits it gets
// alone, for every count of frames and frame lengths that leave 0 to 3
// samples after the last four, with full-scale samples.
TEST(Measures, SegSnrOfFramesSideBySideHasTheBitsOfEachFrame) {
  if (!has_avx2()) GTEST_SKIP() << "this CPU has no AVX2: frames are measured one by one";
  Noise noise{7u};
  for (int l_frame : {1, 3, 320, 333, 1001, 4096}) {
    std::vector<std::vector<int16_t>> ref(4), eval(4);
    for (int f = 0; f < 4; ++f) {
      for (int i = 0; i < l_frame; ++i) {
        const float r = 32767.0f * noise.uniform();
        ref[static_cast<size_t>(f)].push_back(static_cast<int16_t>(r));
        eval[static_cast<size_t>(f)].push_back(
            static_cast<int16_t>(i % 5 == 0 ? -32768.0f : 0.7f * r + 900.0f * noise.uniform()));
      }
    }
    const int16_t* ref_at[4];
    const int16_t* eval_at[4];
    for (size_t f = 0; f < 4; ++f) {
      ref_at[f] = ref[f].data();
      eval_at[f] = eval[f].data();
    }
    for (int count = 1; count <= 4; ++count) {
      SCOPED_TRACE(testing::Message() << l_frame << " samples, " << count << " frames");
      tarvik::SegSnrFrame got[4];
      tarvik::seg_snr_frames(ref_at, eval_at, count, l_frame, got);
      for (int f = 0; f < count; ++f) {
        const tarvik::SegSnrFrame want = tarvik::seg_snr_frame(ref_at[f], eval_at[f], l_frame);
        EXPECT_TRUE(same_bits(got[f].snr, want.snr)) << "frame " << f;
        EXPECT_TRUE(same_bits(got[f].level, want.level)) << "frame " << f;
      }
    }
  }
}

}  // namespace
