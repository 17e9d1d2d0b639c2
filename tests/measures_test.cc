// In-process checks of the spectrum scan, the distortion walk's coverage and
// the segmental SNR sums: the bin ranges and counts that the end-to-end
// figures only show indirectly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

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

}  // namespace
