// Critical band sets: the built-in table, the fit to Fs/2, the raise of a
// too short analysis window, the table checks, and the transform size.
#include "analysis/band_sets.h"
#include "analysis/analysis_buffers.h"

#include <gtest/gtest.h>


#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_core.h"
#include "tarvik/tarvik.h"
#include "test_support.h"

namespace {

using tarvik::BandSet;
using tarvik::CriticalBandSet;
using tarvik::PreparedBandSet;

using Table = std::array<CriticalBandSet, tarvik::kBandSetCount>;

// The built-in upper band edges in Hz, and the number of bands of each set.
const std::vector<std::vector<float>> kBuiltInEdges = {
    {100, 200, 300, 400, 510, 630, 770, 920, 1080, 1270, 1480, 1720, 2000, 2320, 2700, 3150,
     3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 40000},
    {3750, 7300, 16000, 40000},
    {16000, 40000},
    {8000, 40000},
    {100, 4000, 7500, 9600, 12800, 16000, 40000},
    {100, 4000, 8000, 14000, 15000, 16000, 40000},
};

// The notes of an engine set up with this band set and window length.
std::string note_text(int32_t band_set, float fs, int16_t l_fft) {
  tarvik::Settings s;
  s.sampling_frequency = fs;
  s.frame_length = l_fft;
  s.window_length = l_fft;
  s.band_set = band_set;
  const tarvik::Engine engine(s);
  std::string text;
  for (const tarvik::SetupNote& note : engine.setup().notes) {
    if (note.kind == tarvik::SetupNote::kWindowRaised) text += note.text;
  }
  return text;
}

std::string raise_message(int l_fft) {
  return "Warning!!: l_fft too short, (unsufficient frequency resolution)\n"
         "\t\tl_fft set to the length of " + std::to_string(l_fft) + " samples\n\n";
}

TEST(CriticalBandTableTest, BuiltInEdges) {
  for (size_t s = 0; s < kBuiltInEdges.size(); ++s) {
    const std::vector<float>& edges = kBuiltInEdges[s];
    for (size_t i = 0; i < static_cast<size_t>(tarvik::kMaxBands); ++i) {
      const float expected = i < edges.size() ? edges[i] : 0.0f;
      EXPECT_EQ(tarvik::crit_band_sets[s][i], expected) << "set " << s << " entry " << i;
    }
  }
}

// Entries from `first_clamped` to the last band become Fs/2; the others keep
// their values, and the number of bands does not change.
struct ClampCase {
  int32_t set;
  float fs;
  int first_clamped;
};

const ClampCase kClampCases[] = {
    {0, 8000, 17}, {0, 16000, 21}, {0, 32000, 24}, {0, 48000, 24},
    {1, 8000, 1},  {1, 16000, 2},  {1, 32000, 3},  {1, 48000, 3},
    {2, 8000, 0},  {2, 16000, 0},  {2, 32000, 1},  {2, 48000, 1},
    {3, 8000, 0},  {3, 16000, 1},  {3, 32000, 1},  {3, 48000, 1},
    {4, 8000, 2},  {4, 16000, 3},  {4, 32000, 6},  {4, 48000, 6},
    {5, 8000, 2},  {5, 16000, 3},  {5, 32000, 6},  {5, 48000, 6},
};

TEST(PrepareBandSetTest, ClampToHalfSamplingFrequency) {
  for (const ClampCase& c : kClampCases) {
    const std::vector<float>& stored = kBuiltInEdges[static_cast<size_t>(c.set)];
    // The default window, 20 ms, is never raised.
    const int16_t l_fft = static_cast<int16_t>(c.fs / 50);
    const PreparedBandSet prepared = tarvik::prepare_band_set(c.set, c.fs, l_fft);
    const BandSet& bands = prepared.bands;
    EXPECT_EQ(prepared.fault, tarvik::BandSetFault::kNone);
    EXPECT_EQ(bands.n_bands, static_cast<int>(stored.size())) << "set " << c.set;
    for (size_t i = 0; i < static_cast<size_t>(tarvik::kMaxBands); ++i) {
      float expected = 0.0f;
      if (i < stored.size()) expected = static_cast<int>(i) < c.first_clamped ? stored[i] : c.fs / 2;
      EXPECT_EQ(bands.band_edges[i], expected)
          << "set " << c.set << " at " << c.fs << " Hz, entry " << i;
    }
    EXPECT_EQ(prepared.clamped_edges, static_cast<int>(stored.size()) - c.first_clamped);
    EXPECT_EQ(prepared.l_fft, l_fft);
    EXPECT_FALSE(prepared.l_fft_raised);
  }
}

// The lowest band must span at least two steps of Fs / l_fft; below that,
// l_fft becomes 2 Fs / e0 truncated (e0 the clamped first edge), with both
// messages even when the truncation gives the old value back.
struct RaiseCase {
  int32_t set;
  float fs;
  int16_t l_fft_in;
  int16_t l_fft_out;
  bool raised;
};

const RaiseCase kRaiseCases[] = {
    // Sets 0, 4, 5: threshold Fs/50, equality is not raised.
    {0, 8000, 159, 160, true},   {0, 8000, 160, 160, false},  {0, 8000, 1, 160, true},
    {0, 8000, 128, 160, true},   {0, 8000, 4096, 4096, false},
    {0, 16000, 319, 320, true},  {0, 16000, 320, 320, false},
    {0, 32000, 639, 640, true},  {0, 32000, 640, 640, false},
    {0, 48000, 959, 960, true},  {0, 48000, 960, 960, false},
    {4, 8000, 159, 160, true},   {4, 8000, 160, 160, false},
    {4, 48000, 959, 960, true},  {4, 48000, 960, 960, false},
    {5, 16000, 319, 320, true},  {5, 16000, 320, 320, false},
    {5, 32000, 639, 640, true},  {5, 32000, 640, 640, false},
    // Set 1: 2 Fs / 3750 is not whole, so the raise can leave l_fft as it was.
    {1, 8000, 4, 4, true},       {1, 8000, 5, 5, false},      {1, 8000, 1, 4, true},
    {1, 16000, 8, 8, true},      {1, 16000, 9, 9, false},     {1, 16000, 4, 8, true},
    {1, 32000, 17, 17, true},    {1, 32000, 18, 18, false},   {1, 32000, 16, 17, true},
    {1, 48000, 25, 25, true},    {1, 48000, 26, 26, false},   {1, 48000, 2, 25, true},
    // Sets 2 and 3: the threshold uses the clamped first edge.
    {2, 8000, 3, 4, true},       {2, 8000, 4, 4, false},
    {2, 16000, 3, 4, true},      {2, 16000, 4, 4, false},
    {2, 32000, 1, 4, true},      {2, 32000, 4, 4, false},
    {2, 48000, 5, 6, true},      {2, 48000, 6, 6, false},     {2, 48000, 4, 6, true},
    {3, 8000, 3, 4, true},       {3, 8000, 4, 4, false},
    {3, 16000, 3, 4, true},      {3, 16000, 4, 4, false},
    {3, 32000, 7, 8, true},      {3, 32000, 8, 8, false},
    {3, 48000, 11, 12, true},    {3, 48000, 12, 12, false},
};

TEST(PrepareBandSetTest, RaiseOfShortWindow) {
  for (const RaiseCase& c : kRaiseCases) {
    const PreparedBandSet prepared = tarvik::prepare_band_set(c.set, c.fs, c.l_fft_in);
    EXPECT_EQ(prepared.l_fft, c.l_fft_out)
        << "set " << c.set << " at " << c.fs << " Hz, l_fft " << c.l_fft_in;
    EXPECT_EQ(prepared.l_fft_raised, c.raised)
        << "set " << c.set << " at " << c.fs << " Hz, l_fft " << c.l_fft_in;
    EXPECT_EQ(note_text(c.set, c.fs, c.l_fft_in), c.raised ? raise_message(c.l_fft_out) : "")
        << "set " << c.set << " at " << c.fs << " Hz, l_fft " << c.l_fft_in;
  }
}

// A table of our own at set 3, checked on its stored values.
struct TableCase {
  const char* label;
  std::vector<float> edges;
  float fs;
  std::string failure;  // empty: accepted
  int n_bands;
};

const TableCase kTableCases[] = {
    {"equal neighbours", {100, 100, 40000}, 8000,
     "Warning: execution ended due to Bad Order of Crit Bands ( 100.0,  100.0)!", 0},
    {"decreasing", {3750, 200, 40000}, 8000,
     "Warning: execution ended due to Bad Order of Crit Bands (3750.0,  200.0)!", 0},
    // Tested before the clamp: both would become 4000.
    {"decreasing above Fs/2", {40000, 30000}, 8000,
     "Warning: execution ended due to Bad Order of Crit Bands (40000.0, 30000.0)!", 0},
    {"equal only after the clamp", {5000, 6000}, 8000, "", 2},
    {"entries after the end are not looked at", {100, 200, 0, 50}, 8000, "", 2},
    {"no bands", {0}, 8000,
     "Warning: execution terminated becaused No Critical Bands Defined!", 0},
    {"no bands, later entries ignored", {0, 100, 50}, 8000,
     "Warning: execution terminated becaused No Critical Bands Defined!", 0},
    {"last of 25 out of order",
     {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500, 1600,
      1700, 1800, 1900, 2000, 2100, 2200, 2300, 2400, 10},
     8000, "Warning: execution ended due to Bad Order of Crit Bands (2400.0,   10.0)!", 0},
    {"25 in order",
     {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500, 1600,
      1700, 1800, 1900, 2000, 2100, 2200, 2300, 2400, 2500},
     8000, "", 25},
};

TEST(PrepareBandSetTest, TableChecks) {
  for (const TableCase& c : kTableCases) {
    Table table = tarvik::crit_band_sets;
    table[3].fill(0.0f);
    for (size_t i = 0; i < c.edges.size(); ++i) table[3][i] = c.edges[i];
    const PreparedBandSet prepared =
        tarvik::prepare_band_set(3, c.fs, static_cast<int16_t>(c.fs / 50), table);
    EXPECT_EQ(tarvik::band_set_failure_text(prepared), c.failure) << c.label;
    if (c.failure.empty()) {
      EXPECT_EQ(prepared.bands.n_bands, c.n_bands) << c.label;
    }
    // The engine refuses the same table with the same text.
    tarvik::Settings s;
    s.sampling_frequency = c.fs;
    s.band_set = 3;
    try {
      tarvik::EngineCore core(s, table);
      EXPECT_EQ(c.failure, "") << c.label << ": accepted";
    } catch (const tarvik::Error& error) {
      EXPECT_EQ(error.what(), c.failure) << c.label;
    }
  }
}

// Transform order and size: the smallest power of two not below l_fft.
struct SizeCase {
  int16_t l_fft;
  float fs;
  int log2_n_fft;
  int n_fft;
  float bin_width;
};

const SizeCase kSizeCases[] = {
    {1, 8000, 0, 1, 8000.0f},         {2, 8000, 1, 2, 4000.0f},
    {3, 8000, 2, 4, 2000.0f},         {4, 8000, 2, 4, 2000.0f},
    {5, 8000, 3, 8, 1000.0f},         {160, 8000, 8, 256, 31.25f},
    {256, 8000, 8, 256, 31.25f},      {257, 8000, 9, 512, 15.625f},
    {320, 16000, 9, 512, 31.25f},     {640, 32000, 10, 1024, 31.25f},
    {960, 48000, 10, 1024, 46.875f},  {2048, 48000, 11, 2048, 23.4375f},
    {2049, 48000, 12, 4096, 11.71875f}, {4096, 8000, 12, 4096, 1.953125f},
};

TEST(DeriveTransformSizeTest, Table) {
  for (const SizeCase& c : kSizeCases) {
    const tarvik::TransformSize t = tarvik::derive_transform_size(c.l_fft, c.fs);
    EXPECT_EQ(t.log2_n_fft, c.log2_n_fft) << "l_fft " << c.l_fft;
    EXPECT_EQ(t.n_fft, c.n_fft) << "l_fft " << c.l_fft;
    EXPECT_EQ(t.bin_width, c.bin_width) << "l_fft " << c.l_fft << " at " << c.fs;
  }
}

// Every window length at every rate, as one fingerprint per rate of the
// (log2 N, N, bin width) triples for l_fft = 1 .. 4096, each value stored as
// a float. The fingerprints come from the independent model in
// tools/crosscheck (its transform_size, hashed the same way).
TEST(DeriveTransformSizeTest, EveryLengthAtEveryRate) {
  const std::pair<float, uint64_t> rates[] = {
      {8000.0f, 0xbf91c0445f0dd8a5u},
      {16000.0f, 0xe68fd6732e77f94u},
      {32000.0f, 0xb53e4dab573aee2du},
      {48000.0f, 0x8d06e9c965f6a57eu},
  };
  for (const auto& [fs, hash] : rates) {
    std::vector<float> triples;
    for (int l = 1; l <= 4096; ++l) {
      const tarvik::TransformSize t = tarvik::derive_transform_size(static_cast<int16_t>(l), fs);
      triples.push_back(static_cast<float>(t.log2_n_fft));
      triples.push_back(static_cast<float>(t.n_fft));
      triples.push_back(t.bin_width);
    }
    EXPECT_EQ(tarvik_test::bit_hash(triples.data(), triples.size()), hash) << fs << " Hz";
  }
}

}  // namespace
