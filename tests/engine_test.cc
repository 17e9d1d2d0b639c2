// The engine through its public API: the block form against the frame
// form, the figures a caller asks for, the set-up notes, and the failures.
// (The transform's own header is read only to know the widest lanes this
// CPU has, which the engine must take by default.)
#include "tarvik/tarvik.h"

#include "analysis/real_fft.h"
#include "engine/engine_core.h"
#include "engine/frame_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tarvik::ErrorCode;
using tarvik::Results;
using tarvik::Settings;

// A reproducible signal pair: a noisy tone and a scaled, noisier copy.
struct Pair {
  std::vector<int16_t> reference;
  std::vector<int16_t> evaluated;
};

Pair make_pair(size_t samples, uint32_t seed) {
  Pair p;
  uint32_t state = seed;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>(state >> 20) - 2048;  // -2048 .. 2047
  };
  for (size_t n = 0; n < samples; ++n) {
    const double tone = 6000.0 * std::sin(0.07 * static_cast<double>(n));
    const int r = static_cast<int>(tone) + next();
    p.reference.push_back(static_cast<int16_t>(r));
    p.evaluated.push_back(static_cast<int16_t>(r / 2 + next() / 4));
  }
  return p;
}

// VAD flags, one per frame, and mask values, one per sample, with stretches
// whose first value is 1, 0 or another number.
std::vector<int16_t> make_vad(size_t frames) {
  std::vector<int16_t> vad;
  for (size_t f = 0; f < frames; ++f) vad.push_back(static_cast<int16_t>(f % 3 == 0 ? 0 : f % 5));
  return vad;
}

std::vector<int16_t> make_mask(size_t samples, size_t frame) {
  std::vector<int16_t> mask(samples);
  for (size_t n = 0; n < samples; ++n) {
    const size_t f = n / frame;
    const bool first = n % frame == 0;
    mask[n] = static_cast<int16_t>(f % 4 == 1 ? (first ? 0 : 1) : (f % 7 == 3 && first ? 2 : 1));
  }
  return mask;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_results(const Results& a, const Results& b) {
  EXPECT_EQ(a.frames_read, b.frames_read);
  EXPECT_EQ(a.frames_measured, b.frames_measured);
  EXPECT_EQ(a.frames_active, b.frames_active);
  EXPECT_EQ(a.frames_silent, b.frames_silent);
  // (Of the distortion, where both computed it.)
  if (!std::isnan(a.lsd_bin) && !std::isnan(b.lsd_bin)) {
    EXPECT_TRUE(same_bits(a.silent_lsd_share, b.silent_lsd_share));
  }
  EXPECT_TRUE(same_bits(a.seg_snr, b.seg_snr)) << a.seg_snr << " / " << b.seg_snr;
  EXPECT_TRUE(same_bits(a.lsd_bin, b.lsd_bin)) << a.lsd_bin << " / " << b.lsd_bin;
  EXPECT_TRUE(same_bits(a.lsd_band, b.lsd_band)) << a.lsd_band << " / " << b.lsd_band;
  ASSERT_EQ(a.bands.size(), b.bands.size());
  for (size_t i = 0; i < a.bands.size(); ++i) {
    const tarvik::BandResult& x = a.bands[i];
    const tarvik::BandResult& y = b.bands[i];
    EXPECT_EQ(x.band, y.band);
    EXPECT_TRUE(same_bits(x.lower_edge_hz, y.lower_edge_hz) &&
                same_bits(x.upper_edge_hz, y.upper_edge_hz) &&
                same_bits(x.reference_energy, y.reference_energy) &&
                same_bits(x.evaluated_energy, y.evaluated_energy) &&
                same_bits(x.ratio, y.ratio) && same_bits(x.db, y.db) &&
                same_bits(x.percent, y.percent))
        << "band " << i;
  }
}

struct Case {
  const char* label;
  double fs;
  int frame_length;
  int window_length;
  int band_set;
  bool vad;
  bool mask;
};

const Case kCases[] = {
    {"16 kHz defaults", 16000, 0, 0, 1, false, false},
    {"8 kHz, window beyond the frame", 8000, 160, 255, 0, false, false},
    {"48 kHz, window inside the frame, VAD", 48000, 960, 700, 4, true, false},
    {"32 kHz, odd lengths, VAD and mask", 32000, 333, 1001, 5, true, true},
    {"16 kHz, window raised, mask", 16000, 100, 100, 0, false, true},
};

// The frame form fed by hand: the pre-roll, then whole frames with their
// gates; samples after the last whole frame are left out.
Results by_frames(const Settings& settings, const Pair& p, const std::vector<int16_t>* vad,
                  const std::vector<int16_t>* mask) {
  tarvik::Engine engine(settings);
  const size_t preroll = static_cast<size_t>(engine.setup().preroll_length);
  const size_t frame = static_cast<size_t>(engine.setup().frame_length);
  if (preroll > 0) engine.add_preroll(p.reference.data(), p.evaluated.data());
  for (size_t f = 0; preroll + (f + 1) * frame <= p.reference.size(); ++f) {
    tarvik::FrameGates gates;
    if (vad != nullptr) gates.active = (*vad)[f] != 0;
    if (mask != nullptr) gates.measured = (*mask)[f * frame] == 1;
    const size_t at = preroll + f * frame;
    engine.add_frame(p.reference.data() + at, p.evaluated.data() + at, gates);
  }
  return engine.results();
}

TEST(EngineStream, AnyBlockSizeGivesTheFrameFormsFigures) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Settings settings;
    settings.sampling_frequency = c.fs;
    settings.frame_length = c.frame_length;
    settings.window_length = c.window_length;
    settings.band_set = c.band_set;
    const tarvik::Setup setup = tarvik::Engine(settings).setup();
    const size_t frame = static_cast<size_t>(setup.frame_length);
    const size_t frames = 37;
    // Frames, pre-roll and a partial frame at the end that is left out.
    const size_t samples = static_cast<size_t>(setup.preroll_length) + frames * frame + frame / 2;
    const Pair p = make_pair(samples, 7u + static_cast<uint32_t>(frame));
    const std::vector<int16_t> vad = make_vad(frames + 3);
    const std::vector<int16_t> mask = make_mask(samples, frame);
    const Results want = by_frames(settings, p, c.vad ? &vad : nullptr, c.mask ? &mask : nullptr);
    EXPECT_EQ(want.frames_read, static_cast<int64_t>(frames));
    if (c.vad || c.mask) {
      EXPECT_LT(want.frames_active, want.frames_read);
    }

    tarvik::StreamInputs inputs;
    inputs.vad = c.vad;
    inputs.mask = c.mask;
    for (size_t block : {size_t{1}, size_t{7}, frame, size_t{1237}, samples}) {
      SCOPED_TRACE("block " + std::to_string(block));
      tarvik::Stream stream(settings, inputs);
      // Mask value n belongs to frame n / frame_length, as in a mask file,
      // whatever the pre-roll: given beside the samples, the mask runs
      // ahead of them by the pre-roll.
      const size_t preroll = static_cast<size_t>(setup.preroll_length);
      for (size_t at = 0; at < samples; at += block) {
        const size_t n = std::min(block, samples - at);
        if (c.mask && at >= preroll) {
          // After the pre-roll, mask values in a call of their own.
          stream.add_reference(p.reference.data() + at, n);
          stream.add_evaluated(p.evaluated.data() + at, n);
        } else {
          stream.add(p.reference.data() + at, p.evaluated.data() + at, n,
                     c.mask ? mask.data() + at : nullptr);
        }
        if (c.mask && at >= preroll) stream.add_mask(mask.data() + at, n);
        if (c.vad && at % (3 * block) == 0) {
          // VAD flags well ahead of the samples.
          const size_t given = static_cast<size_t>(stream.counts().vad_flags);
          if (given < vad.size()) stream.add_vad(vad.data() + given, std::min<size_t>(5, vad.size() - given));
        }
      }
      if (c.vad) {
        const size_t given = static_cast<size_t>(stream.counts().vad_flags);
        stream.add_vad(vad.data() + given, vad.size() - given);
      }
      expect_same_results(stream.finish(), want);
      if (c.vad) {
        EXPECT_EQ(stream.counts().unused_vad_flags, 3);
      }
    }
  }
}

// Both signals of a pair where they lie, as the file layer serves them to
// the engine threads: positions from frame 0, the pre-roll before it and
// silence before that. Reads reaching `failing_from` (a position) fail.
class PairSource final : public tarvik::FrameSource {
 public:
  PairSource(const Pair& p, size_t preroll) : p_(p), preroll_(static_cast<int64_t>(preroll)) {}
  bool read(int64_t first, size_t count, int16_t* reference, int16_t* evaluated) const override {
    for (size_t k = 0; k < count; ++k) {
      const int64_t at = first + static_cast<int64_t>(k);
      if (at >= failing_from) return false;
      const int64_t i = at + preroll_;
      if (i >= static_cast<int64_t>(p_.reference.size())) return false;
      reference[k] = i < 0 ? 0 : p_.reference[static_cast<size_t>(i)];
      evaluated[k] = i < 0 ? 0 : p_.evaluated[static_cast<size_t>(i)];
    }
    return true;
  }
  [[noreturn]] void fail() const override { throw std::runtime_error("the pair cannot be read"); }
  int64_t failing_from = std::numeric_limits<int64_t>::max();

 private:
  const Pair& p_;
  int64_t preroll_;
};

// The frame form as by_frames, with the figures of the first `mid_frames`
// frames taken on the way (results() completes the frames in flight), and
// the records of every frame. `in_place`: the engine threads read the
// frames themselves, the caller giving only their gates.
Results by_frames_with_midway(const Settings& settings, const Pair& p,
                              const std::vector<int16_t>& vad, const std::vector<int16_t>& mask,
                              size_t mid_frames, Results& midway, bool in_place = false,
                              std::vector<tarvik::FrameRecord>* records = nullptr) {
  tarvik::Engine engine(settings);
  if (records != nullptr) {
    engine.set_frame_record_observer(
        [records](const tarvik::FrameRecord& r) { records->push_back(r); });
  }
  const size_t preroll = static_cast<size_t>(engine.setup().preroll_length);
  const size_t frame = static_cast<size_t>(engine.setup().frame_length);
  if (preroll > 0) engine.add_preroll(p.reference.data(), p.evaluated.data());
  tarvik::EngineCore& core = tarvik::engine_core(engine);
  if (in_place) {
    EXPECT_TRUE(core.read_frames_from(std::make_shared<PairSource>(p, preroll)));
  }
  for (size_t f = 0; preroll + (f + 1) * frame <= p.reference.size(); ++f) {
    if (f == mid_frames) midway = engine.results();
    tarvik::FrameGates gates;
    gates.active = vad[f] != 0;
    gates.measured = mask[f * frame] == 1;
    const size_t at = preroll + f * frame;
    if (in_place) {
      core.add_frame_in_place(gates);
    } else {
      engine.add_frame(p.reference.data() + at, p.evaluated.data() + at, gates);
    }
  }
  return engine.results();
}

bool same_records(const std::vector<tarvik::FrameRecord>& a,
                  const std::vector<tarvik::FrameRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const tarvik::FrameRecord& x = a[i];
    const tarvik::FrameRecord& y = b[i];
    if (x.index != y.index || x.first_sample != y.first_sample || x.measured != y.measured ||
        x.active != y.active || !same_bits(x.reference_level_db, y.reference_level_db) ||
        !same_bits(x.evaluated_level_db, y.evaluated_level_db) ||
        !same_bits(x.snr_db, y.snr_db) || !same_bits(x.snr_weight, y.snr_weight) ||
        !same_bits(x.lsd_bin_db, y.lsd_bin_db) || !same_bits(x.lsd_band_db, y.lsd_band_db) ||
        x.reference_energy.size() != y.reference_energy.size()) {
      return false;
    }
    for (size_t k = 0; k < x.reference_energy.size(); ++k) {
      if (!same_bits(x.reference_energy[k], y.reference_energy[k]) ||
          !same_bits(x.evaluated_energy[k], y.evaluated_energy[k])) {
        return false;
      }
    }
  }
  return true;
}

// Frames are analysed in batches, four at a time through eight lanes or two
// through four where the CPU has them, on several threads: every thread
// count and every lane width gives the bits of one thread at the widest
// lanes, at the end and midway (where a batch is cut short). The runs are
// long enough for several full batches of eight threads.
TEST(EngineThreads, EveryThreadCountAndLaneWidthGivesTheSameBits) {
  struct Width {
    const char* simd;  // TARVIK_SIMD, or null for none
    int widest;        // the most lanes it allows
  };
  const Width widths[] = {{nullptr, 8}, {"avx2", 4}, {"sse2", 2}, {"off", 1}};
  // By default the engine takes the widest arithmetic of this CPU.
  const int widest_here = tarvik::Engine(Settings{}).setup().lanes;
  const tarvik::LanePath widest_path = tarvik::lanes_available(tarvik::LanePath::kEightLane);
  EXPECT_EQ(widest_here, widest_path == tarvik::LanePath::kEightLane  ? 8
                         : widest_path == tarvik::LanePath::kFourLane ? 4
                         : widest_path == tarvik::LanePath::kTwoLane  ? 2
                                                                       : 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Settings settings;
    settings.sampling_frequency = c.fs;
    settings.frame_length = c.frame_length;
    settings.window_length = c.window_length;
    settings.band_set = c.band_set;
    const tarvik::Setup setup = tarvik::Engine(settings).setup();
    const size_t frame = static_cast<size_t>(setup.frame_length);
    const size_t frames = 700;
    const size_t samples = static_cast<size_t>(setup.preroll_length) + frames * frame;
    Pair p = make_pair(samples, 3u + static_cast<uint32_t>(frame));
    // Digital silence in the reference for frames 100 to 139, where the
    // frame is also looked at.
    const size_t silence = static_cast<size_t>(setup.preroll_length) + 100 * frame;
    std::fill_n(p.reference.begin() + static_cast<std::ptrdiff_t>(silence), 40 * frame, 0);
    const std::vector<int16_t> vad =
        c.vad ? make_vad(frames) : std::vector<int16_t>(frames, 1);
    const std::vector<int16_t> mask =
        c.mask ? make_mask(samples, frame) : std::vector<int16_t>(samples, 1);
    const size_t mid_frames = 333;
    Results want_mid;
    std::vector<tarvik::FrameRecord> want_records;
    const Results want =
        by_frames_with_midway(settings, p, vad, mask, mid_frames, want_mid, false, &want_records);
    ASSERT_EQ(want_mid.frames_read, static_cast<int64_t>(mid_frames));
    ASSERT_EQ(want.frames_read, static_cast<int64_t>(frames));
    EXPECT_FALSE(same_bits(want_mid.lsd_bin, want.lsd_bin));
    EXPECT_GE(want.frames_silent, 20);

    for (const Width& width : widths) {
      if (width.simd != nullptr) setenv("TARVIK_SIMD", width.simd, 1);
      for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::string("TARVIK_SIMD=") + (width.simd ? width.simd : "(none)") +
                     ", threads " + std::to_string(threads));
        settings.threads = threads;
        const tarvik::Setup used = tarvik::Engine(settings).setup();
        EXPECT_EQ(used.threads, threads);
        EXPECT_EQ(used.lanes, std::min(width.widest, widest_here));
        Results mid;
        const Results got = by_frames_with_midway(settings, p, vad, mask, mid_frames, mid);
        expect_same_results(mid, want_mid);
        expect_same_results(got, want);
        if (threads == 1) continue;
        // The frames read in place by the threads, the records observed.
        std::vector<tarvik::FrameRecord> records;
        const Results in_place =
            by_frames_with_midway(settings, p, vad, mask, mid_frames, mid, true, &records);
        expect_same_results(mid, want_mid);
        expect_same_results(in_place, want);
        EXPECT_TRUE(same_records(records, want_records));
      }
      unsetenv("TARVIK_SIMD");
    }
    {
      // Destroyed with a batch on the threads and one being filled (the
      // sanitizer build sees a thread still reading a batch).
      settings.threads = 8;
      tarvik::Engine engine(settings);
      const size_t preroll = static_cast<size_t>(engine.setup().preroll_length);
      if (preroll > 0) engine.add_preroll(p.reference.data(), p.evaluated.data());
      for (size_t f = 0; f < frames; ++f) {
        const size_t at = preroll + f * frame;
        engine.add_frame(p.reference.data() + at, p.evaluated.data() + at);
      }
    }
  }
}

// The engine reads frames in place only where its threads can: not with
// one thread, nor under a level gate (decided on the calling thread), nor
// after the first frame; a source that fails fails the run with its own
// error, from whichever call meets the failed batch.
TEST(EngineThreads, FramesReadInPlaceOnlyWhereTheThreadsCan) {
  Settings settings;
  settings.sampling_frequency = 8000;
  settings.frame_length = 80;
  const size_t frames = 2000;
  const Pair p = make_pair(frames * 80, 5u);
  const auto source = std::make_shared<PairSource>(p, 0);
  struct Refusal {
    const char* label;
    int threads;
    double gate_level;
  };
  const Refusal refusals[] = {{"one thread", 1, -std::numeric_limits<double>::infinity()},
                              {"level gate", 4, -40.0}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    settings.threads = r.threads;
    settings.gate_level = r.gate_level;
    tarvik::Engine engine(settings);
    EXPECT_FALSE(tarvik::engine_core(engine).read_frames_from(source));
    engine.add_frame(p.reference.data(), p.evaluated.data());  // the samples are still given
    EXPECT_EQ(engine.results().frames_read, 1);
  }
  settings.threads = 4;
  settings.gate_level = -std::numeric_limits<double>::infinity();
  {
    tarvik::Engine engine(settings);
    tarvik::EngineCore& core = tarvik::engine_core(engine);
    engine.add_frame(p.reference.data(), p.evaluated.data());
    EXPECT_THROW(core.read_frames_from(source), tarvik::Error);
    EXPECT_THROW(core.add_frame_in_place({}), tarvik::Error);
  }
  for (const int64_t failing_from : {int64_t{0}, int64_t{1000 * 80}}) {
    SCOPED_TRACE(failing_from);
    auto failing = std::make_shared<PairSource>(p, 0);
    failing->failing_from = failing_from;
    tarvik::Engine engine(settings);
    tarvik::EngineCore& core = tarvik::engine_core(engine);
    ASSERT_TRUE(core.read_frames_from(failing));
    EXPECT_THROW(core.add_frame(p.reference.data(), p.evaluated.data(), {}), tarvik::Error);
    try {
      for (size_t f = 0; f < frames; ++f) core.add_frame_in_place({});
      engine.results();
      ADD_FAILURE() << "the failed read went unnoticed";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "the pair cannot be read");
    }
  }
}

TEST(EngineFigures, OnlyTheFiguresAskedForAreComputed) {
  Settings settings;
  settings.sampling_frequency = 8000;
  settings.frame_length = 80;
  settings.window_length = 200;
  const Pair p = make_pair(80 * 50 + 120, 3u);
  const std::vector<int16_t> vad = make_vad(50);
  const Results all = by_frames(settings, p, &vad, nullptr);
  ASSERT_FALSE(all.bands.empty());
  ASSERT_FALSE(std::isnan(all.seg_snr));
  ASSERT_FALSE(std::isnan(all.lsd_bin));
  for (unsigned figures = 1; figures < tarvik::kAllFigures; ++figures) {
    SCOPED_TRACE("figures " + std::to_string(figures));
    settings.figures = figures;
    const Results some = by_frames(settings, p, &vad, nullptr);
    EXPECT_EQ(some.figures, figures);
    EXPECT_EQ(some.frames_read, all.frames_read);
    EXPECT_EQ(some.frames_active, all.frames_active);
    EXPECT_EQ(some.bands.empty(), (figures & tarvik::kBandEnergies) == 0);
    if (!some.bands.empty()) {
      Results bands_only = all;
      bands_only.seg_snr = some.seg_snr;
      bands_only.lsd_bin = some.lsd_bin;
      bands_only.lsd_band = some.lsd_band;
      bands_only.figures = figures;
      expect_same_results(some, bands_only);
    }
    if ((figures & tarvik::kSegmentalSnr) != 0) {
      EXPECT_TRUE(same_bits(some.seg_snr, all.seg_snr));
    } else {
      EXPECT_TRUE(std::isnan(some.seg_snr));
    }
    if ((figures & tarvik::kSpectralDistortion) != 0) {
      EXPECT_TRUE(same_bits(some.lsd_bin, all.lsd_bin) && same_bits(some.lsd_band, all.lsd_band));
    } else {
      EXPECT_TRUE(std::isnan(some.lsd_bin) && std::isnan(some.lsd_band));
    }
  }
}

// The per-frame records: observing changes no figure, and the run's
// figures follow from the records as the header says, to the bit.
TEST(EngineFrames, RecordsGiveTheRunsFigures) {
  for (const Case& c : kCases) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads));
      Settings settings;
      settings.threads = threads;
      settings.sampling_frequency = c.fs;
      settings.frame_length = c.frame_length;
      settings.window_length = c.window_length;
      settings.band_set = c.band_set;
      const tarvik::Setup setup = tarvik::Engine(settings).setup();
      const size_t frame = static_cast<size_t>(setup.frame_length);
      const size_t frames = 301;  // several batches of the threaded analysis
      const size_t samples = static_cast<size_t>(setup.preroll_length) + frames * frame;
      const Pair p = make_pair(samples, 11u + static_cast<uint32_t>(frame));
      const std::vector<int16_t> vad = make_vad(frames);
      const std::vector<int16_t> mask = make_mask(samples, frame);
      const Results plain =
          by_frames(settings, p, c.vad ? &vad : nullptr, c.mask ? &mask : nullptr);

      tarvik::StreamInputs inputs;
      inputs.vad = c.vad;
      inputs.mask = c.mask;
      tarvik::Stream stream(settings, inputs);
      std::vector<tarvik::FrameRecord> records;
      stream.set_frame_record_observer([&](const tarvik::FrameRecord& r) { records.push_back(r); });
      if (c.vad) stream.add_vad(vad.data(), vad.size());
      stream.add(p.reference.data(), p.evaluated.data(), samples, c.mask ? mask.data() : nullptr);
      const Results observed = stream.finish();
      expect_same_results(observed, plain);
      ASSERT_EQ(records.size(), frames);

      float level_sum = 0.01f;
      float weighted_sum = 0.0f;
      float lsd_bin = 0.0f;
      float lsd_band = 0.0f;
      float count = 0.01f;
      std::vector<double> reference_energy(setup.bands.size(), 0.0);
      std::vector<double> evaluated_energy(setup.bands.size(), 0.0);
      for (size_t f = 0; f < frames; ++f) {
        const tarvik::FrameRecord& r = records[f];
        EXPECT_EQ(r.index, static_cast<int64_t>(f));
        EXPECT_EQ(r.first_sample, setup.preroll_length + static_cast<int64_t>(f * frame));
        EXPECT_EQ(r.measured, !c.mask || mask[f * frame] == 1);
        EXPECT_EQ(r.active, r.measured && (!c.vad || vad[f] != 0));
        if (!r.measured) {
          EXPECT_TRUE(std::isnan(r.snr_db) && std::isnan(r.snr_weight) &&
                      std::isnan(r.reference_level_db) && std::isnan(r.evaluated_level_db) &&
                      std::isnan(r.lsd_bin_db) && std::isnan(r.lsd_band_db));
          continue;
        }
        EXPECT_EQ(r.snr_weight, std::max(0.0, r.reference_level_db));
        level_sum = static_cast<float>(static_cast<double>(level_sum) + r.snr_weight);
        weighted_sum =
            static_cast<float>(static_cast<double>(weighted_sum) + r.snr_db * r.snr_weight);
        lsd_bin = static_cast<float>(static_cast<double>(lsd_bin) + r.lsd_bin_db);
        lsd_band = static_cast<float>(static_cast<double>(lsd_band) + r.lsd_band_db);
        count += 1.0f;
        // An active frame has the energies of the bands its walk reaches
        // (band 0 on); the bands beyond the last bin have none.
        if (r.active) {
          EXPECT_FALSE(std::isnan(r.reference_energy[0]));
        }
        for (size_t b = 0; b < setup.bands.size(); ++b) {
          if (!r.active) {
            EXPECT_TRUE(std::isnan(r.reference_energy[b]));
          }
          EXPECT_EQ(std::isnan(r.reference_energy[b]), std::isnan(r.evaluated_energy[b]));
          if (std::isnan(r.reference_energy[b])) continue;
          reference_energy[b] += r.reference_energy[b];
          evaluated_energy[b] += r.evaluated_energy[b];
        }
      }
      EXPECT_TRUE(same_bits(static_cast<double>(weighted_sum) / static_cast<double>(level_sum),
                            observed.seg_snr));
      const double frames_counted = static_cast<double>(count);
      EXPECT_TRUE(same_bits(static_cast<float>(static_cast<double>(lsd_bin) / frames_counted),
                            observed.lsd_bin));
      EXPECT_TRUE(same_bits(static_cast<float>(static_cast<double>(lsd_band) / frames_counted),
                            observed.lsd_band));
      for (size_t b = 0; b < setup.bands.size(); ++b) {
        EXPECT_TRUE(same_bits(reference_energy[b], observed.bands[b].reference_energy)) << b;
        EXPECT_TRUE(same_bits(evaluated_energy[b], observed.bands[b].evaluated_energy)) << b;
      }
    }
  }
}

// A measured frame's figures come from its own window alone: they are the
// same bits whether the frames before it (whose samples its window may
// reach back into, over several frames where the window is longer) were
// measured or not.
TEST(EngineFrames, AFramesFiguresDoNotDependOnItsNeighboursGates) {
  for (const Case& c : kCases) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads));
      Settings settings;
      settings.threads = threads;
      settings.sampling_frequency = c.fs;
      settings.frame_length = c.frame_length;
      settings.window_length = c.window_length;
      settings.band_set = c.band_set;
      const tarvik::Setup setup = tarvik::Engine(settings).setup();
      const size_t frame = static_cast<size_t>(setup.frame_length);
      const size_t preroll = static_cast<size_t>(setup.preroll_length);
      const size_t frames = 90;
      const Pair p = make_pair(preroll + frames * frame, 5u + static_cast<uint32_t>(frame));
      // Runs of one to four unmeasured frames between measured ones.
      const auto measured = [](size_t f) { return f % 5 == 0 || f % 7 == 3; };
      std::vector<tarvik::FrameRecord> records[2];
      for (const bool gated : {false, true}) {
        tarvik::Engine engine(settings);
        std::vector<tarvik::FrameRecord>& kept = records[gated ? 1 : 0];
        engine.set_frame_record_observer([&kept](const tarvik::FrameRecord& r) { kept.push_back(r); });
        if (preroll > 0) engine.add_preroll(p.reference.data(), p.evaluated.data());
        for (size_t f = 0; f < frames; ++f) {
          tarvik::FrameGates gates;
          gates.measured = !gated || measured(f);
          const size_t at = preroll + f * frame;
          engine.add_frame(p.reference.data() + at, p.evaluated.data() + at, gates);
        }
        engine.results();
      }
      ASSERT_EQ(records[0].size(), frames);
      ASSERT_EQ(records[1].size(), frames);
      for (size_t f = 0; f < frames; ++f) {
        if (!measured(f)) continue;
        const tarvik::FrameRecord& a = records[0][f];
        const tarvik::FrameRecord& b = records[1][f];
        EXPECT_TRUE(same_bits(a.snr_db, b.snr_db) && same_bits(a.snr_weight, b.snr_weight) &&
                    same_bits(a.reference_level_db, b.reference_level_db) &&
                    same_bits(a.evaluated_level_db, b.evaluated_level_db) &&
                    same_bits(a.lsd_bin_db, b.lsd_bin_db) && same_bits(a.lsd_band_db, b.lsd_band_db))
            << "frame " << f;
        ASSERT_EQ(a.reference_energy.size(), b.reference_energy.size());
        for (size_t band = 0; band < a.reference_energy.size(); ++band) {
          EXPECT_TRUE(same_bits(a.reference_energy[band], b.reference_energy[band]) &&
                      same_bits(a.evaluated_energy[band], b.evaluated_energy[band]))
              << "frame " << f << ", band " << band;
        }
      }
    }
  }
}

// One frame's levels and SNR against values worked out by hand: 160
// samples of 200 against 160 of 100 give reference 10 log10(40000.0000625)
// = 46.0205999 dB, evaluated 40.0000000 dB, SNR 10 log10(6400000.01 /
// 1600000.11 + 0.00001) = 6.0206105 dB (a single-precision value); a
// figure not wanted is not a number.
TEST(EngineFrames, LevelsOfOneFrame) {
  Settings settings;
  settings.sampling_frequency = 8000;
  settings.figures = tarvik::kSegmentalSnr;
  tarvik::Engine engine(settings);
  tarvik::FrameRecord got;
  engine.set_frame_record_observer([&](const tarvik::FrameRecord& r) { got = r; });
  const std::vector<int16_t> reference(160, 200);
  const std::vector<int16_t> evaluated(160, 100);
  engine.add_frame(reference.data(), evaluated.data());
  engine.results();  // the frames in flight are done: their records are given
  EXPECT_NEAR(got.reference_level_db, 46.0205999, 1e-6);
  EXPECT_NEAR(got.snr_weight, 46.0205999, 1e-6);
  EXPECT_NEAR(got.evaluated_level_db, 40.0000000, 1e-6);
  EXPECT_NEAR(got.snr_db, 6.0206105, 1e-6);
  EXPECT_TRUE(std::isnan(got.lsd_bin_db));
  ASSERT_EQ(got.reference_energy.size(), engine.setup().bands.size());
  EXPECT_TRUE(std::isnan(got.reference_energy[0]));
  // A silent frame: level below 0 dB, weight 0.
  const std::vector<int16_t> silent(160, 0);
  engine.add_frame(silent.data(), silent.data());
  engine.results();
  EXPECT_EQ(got.index, 1);
  EXPECT_LT(got.reference_level_db, 0.0);
  EXPECT_EQ(got.snr_weight, 0.0);
  // No observer any more: the record stays as it was.
  engine.set_frame_record_observer(nullptr);
  engine.add_frame(reference.data(), evaluated.data());
  engine.results();
  EXPECT_EQ(got.index, 1);
}

TEST(EngineSetup, DefaultsRaiseClampAndEmptyDistortionRange) {
  Settings settings;
  settings.sampling_frequency = 8000;
  settings.band_set = 0;
  const tarvik::Setup plain = tarvik::Engine(settings).setup();
  EXPECT_EQ(plain.frame_length, 160);
  EXPECT_EQ(plain.window_length, 160);
  EXPECT_EQ(plain.transform_size, 256);
  EXPECT_EQ(plain.bin_width, 31.25);
  EXPECT_EQ(plain.preroll_length, 0);
  ASSERT_EQ(plain.bands.size(), 25u);
  EXPECT_EQ(plain.bands[0].lower_edge_hz, 0.0);
  EXPECT_EQ(plain.bands[16].upper_edge_hz, 3700.0);
  EXPECT_EQ(plain.bands[17].lower_edge_hz, 3700.0);
  EXPECT_EQ(plain.bands[17].upper_edge_hz, 4000.0);  // 4400 clamped
  EXPECT_EQ(plain.bands[24].upper_edge_hz, 4000.0);
  ASSERT_EQ(plain.notes.size(), 1u);
  EXPECT_EQ(plain.notes[0].kind, tarvik::SetupNote::kEdgesClamped);
  EXPECT_EQ(plain.notes[0].text, "8 band edge(s) above half the sampling frequency set to 4000 Hz\n");

  settings.frame_length = 100;
  settings.window_length = 120;
  const tarvik::Setup raised = tarvik::Engine(settings).setup();
  EXPECT_EQ(raised.frame_length, 100);
  EXPECT_EQ(raised.window_length, 160);
  EXPECT_EQ(raised.preroll_length, 30);
  ASSERT_EQ(raised.notes.size(), 2u);
  EXPECT_EQ(raised.notes[0].kind, tarvik::SetupNote::kWindowRaised);
  EXPECT_EQ(raised.notes[0].text,
            "Warning!!: l_fft too short, (unsufficient frequency resolution)\n"
            "\t\tl_fft set to the length of 160 samples\n\n");

  Settings empty_range;
  empty_range.first_band = 2;
  empty_range.last_band = 1;
  const tarvik::Setup empty = tarvik::Engine(empty_range).setup();
  EXPECT_EQ(empty.distortion_bins, 0);
  ASSERT_FALSE(empty.notes.empty());
  EXPECT_EQ(empty.notes.back().kind, tarvik::SetupNote::kNoDistortionBins);
}

TEST(EngineErrors, SettingsOutsideTheirRanges) {
  struct Refusal {
    Settings settings;
    const char* message;
  };
  auto with = [](auto edit) {
    Settings s;
    edit(s);
    return s;
  };
  const Refusal refusals[] = {
      {with([](Settings& s) { s.sampling_frequency = 44100; }),
       "Incorrect sampling frequency specified."},
      {with([](Settings& s) { s.frame_length = 4097; }),
       "Invalid frame length: -f 4097 (the frame length must be 1 to 4096 samples)"},
      {with([](Settings& s) { s.frame_length = -1; }),
       "Invalid frame length: -f -1 (the frame length must be 1 to 4096 samples)"},
      {with([](Settings& s) { s.window_length = 5000; }),
       "Invalid FFT length: -l 5000 (the FFT length must be 1 to 4096 samples)"},
      {with([](Settings& s) { s.band_set = 6; }), "Invalid Set Chosen: 6"},
      {with([](Settings& s) { s.first_band = 26; }),
       "Invalid first band: -b 26 (the first band must be 0 to 25)"},
      {with([](Settings& s) { s.last_band = 32768; }),
       "Invalid last band: -c 32768 (the last band must be -32768 to 32767)"},
      {with([](Settings& s) { s.figures = 8; }), "Invalid figures: 8 (a combination of 1, 2 and 4)"},
  };
  for (const Refusal& r : refusals) {
    try {
      tarvik::Stream stream(r.settings);
      ADD_FAILURE() << "accepted: " << r.message;
    } catch (const tarvik::Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::kInvalidSettings);
      EXPECT_STREQ(error.what(), r.message);
    }
  }
  // The ends of each range are accepted.
  Settings edges;
  edges.sampling_frequency = 48000;
  edges.frame_length = 4096;
  edges.window_length = 1;
  edges.band_set = 5;
  edges.first_band = 25;
  edges.last_band = -32768;
  edges.figures = 0;
  edges.threads = 256;
  EXPECT_NO_THROW(tarvik::Engine{edges});
}

ErrorCode finish_code(tarvik::Stream& stream) {
  try {
    stream.finish();
  } catch (const tarvik::Error& error) {
    return error.code();
  }
  ADD_FAILURE() << "finish() accepted the input";
  return ErrorCode::kInvalidSettings;
}

// A refusal names the setting and the value, and its text can show a
// caller's own word for the value (the command line shows the user's).
TEST(EngineErrors, ARefusalNamesTheSettingAndItsValue) {
  struct Refusal {
    void (*edit)(Settings&);
    tarvik::Setting setting;
    double value;
    const char* worded;  // the text with "W" in place of the value
  };
  const Refusal refusals[] = {
      {[](Settings& s) { s.sampling_frequency = 44100; }, tarvik::Setting::kSamplingFrequency,
       44100, "Incorrect sampling frequency specified."},
      {[](Settings& s) { s.frame_length = -3; }, tarvik::Setting::kFrameLength, -3,
       "Invalid frame length: -f W (the frame length must be 1 to 4096 samples)"},
      {[](Settings& s) { s.window_length = 4097; }, tarvik::Setting::kWindowLength, 4097,
       "Invalid FFT length: -l W (the FFT length must be 1 to 4096 samples)"},
      {[](Settings& s) { s.band_set = -1; }, tarvik::Setting::kBandSet, -1,
       "Invalid Set Chosen: W"},
      {[](Settings& s) { s.first_band = -1; }, tarvik::Setting::kFirstBand, -1,
       "Invalid first band: -b W (the first band must be 0 to 25)"},
      {[](Settings& s) { s.last_band = -32769; }, tarvik::Setting::kLastBand, -32769,
       "Invalid last band: -c W (the last band must be -32768 to 32767)"},
      {[](Settings& s) { s.figures = 9; }, tarvik::Setting::kFigures, 9,
       "Invalid figures: W (a combination of 1, 2 and 4)"},
      {[](Settings& s) { s.threads = 0; }, tarvik::Setting::kThreads, 0,
       "Invalid number of threads: --threads W (1 to 256)"},
      {[](Settings& s) { s.threads = 257; }, tarvik::Setting::kThreads, 257,
       "Invalid number of threads: --threads W (1 to 256)"},
      // Two settings out of range: the first in the order of the checks.
      {[](Settings& s) { s.first_band = 30; s.window_length = -1; },
       tarvik::Setting::kWindowLength, -1,
       "Invalid FFT length: -l W (the FFT length must be 1 to 4096 samples)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.worded);
    Settings settings;
    r.edit(settings);
    try {
      tarvik::check_settings(settings);
      ADD_FAILURE() << "accepted";
    } catch (const tarvik::Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::kInvalidSettings);
      EXPECT_EQ(error.setting(), r.setting);
      EXPECT_EQ(error.value(), r.value);
      EXPECT_EQ(error.text_with_value("W"), r.worded);
    }
  }
  // Accepted settings come back with the default lengths put in.
  Settings defaults;
  defaults.sampling_frequency = 48000;
  const Settings checked = tarvik::check_settings(defaults);
  EXPECT_EQ(checked.frame_length, 960);
  EXPECT_EQ(checked.window_length, 960);
  defaults.frame_length = 100;
  EXPECT_EQ(tarvik::check_settings(defaults).window_length, 100);
}

TEST(EngineErrors, InputsThatEndTooEarly) {
  Settings settings;
  settings.sampling_frequency = 8000;
  settings.frame_length = 160;
  settings.window_length = 255;  // a pre-roll of 48 samples
  const Pair p = make_pair(1000, 5u);
  {
    tarvik::Stream stream(settings);
    stream.add_reference(p.reference.data(), 47);
    stream.add_evaluated(p.evaluated.data(), 1000);
    EXPECT_EQ(finish_code(stream), ErrorCode::kMissingReference);
  }
  {
    tarvik::Stream stream(settings);
    stream.add_reference(p.reference.data(), 1000);
    stream.add_evaluated(p.evaluated.data(), 47);
    EXPECT_EQ(finish_code(stream), ErrorCode::kMissingEvaluated);
  }
  {
    // The pre-roll alone: no frame, no failure.
    tarvik::Stream stream(settings);
    stream.add(p.reference.data(), p.evaluated.data(), 48);
    EXPECT_EQ(stream.finish().frames_read, 0);
  }
  {
    tarvik::Stream stream(settings, {true, false});
    stream.add(p.reference.data(), p.evaluated.data(), 48 + 2 * 160);
    const int16_t flag = 1;
    stream.add_vad(&flag, 1);
    EXPECT_EQ(finish_code(stream), ErrorCode::kMissingVad);
    EXPECT_EQ(stream.results().frames_read, 1);
    // A refused finish() leaves the stream open; the one that gives the
    // figures ends it.
    stream.add_vad(&flag, 1);
    EXPECT_EQ(stream.finish().frames_read, 2);
    EXPECT_EQ(finish_code(stream), ErrorCode::kCallOrder);
    try {
      stream.add(p.reference.data(), p.evaluated.data(), 160);
      ADD_FAILURE() << "add() after finish() was taken";
    } catch (const tarvik::Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::kCallOrder);
    }
    EXPECT_EQ(stream.results().frames_read, 2);
    EXPECT_EQ(stream.counts().reference_samples, 48 + 2 * 160);
  }
  {
    tarvik::Stream stream(settings, {false, true});
    // Two whole frames after the pre-roll, mask values for one and a part.
    const std::vector<int16_t> mask(300, 1);
    stream.add_reference(p.reference.data(), 48 + 2 * 160);
    stream.add_evaluated(p.evaluated.data(), 48 + 2 * 160);
    stream.add_mask(mask.data(), mask.size());
    EXPECT_EQ(finish_code(stream), ErrorCode::kMissingMask);
    EXPECT_EQ(stream.results().frames_read, 1);
  }
}

TEST(EngineErrors, CallsOutOfOrder) {
  Settings settings;
  settings.sampling_frequency = 8000;
  settings.frame_length = 160;
  settings.window_length = 255;
  const Pair p = make_pair(400, 9u);
  auto code_of = [](auto call) {
    try {
      call();
    } catch (const tarvik::Error& error) {
      return error.code();
    }
    return ErrorCode::kInvalidSettings;
  };
  tarvik::Engine engine(settings);
  EXPECT_EQ(code_of([&] { engine.add_frame(p.reference.data(), p.evaluated.data()); }),
            ErrorCode::kCallOrder);
  engine.add_preroll(p.reference.data(), p.evaluated.data());
  EXPECT_EQ(code_of([&] { engine.add_preroll(p.reference.data(), p.evaluated.data()); }),
            ErrorCode::kCallOrder);
  engine.add_frame(p.reference.data(), p.evaluated.data());
  EXPECT_EQ(engine.results().frames_read, 1);

  settings.window_length = 160;
  tarvik::Engine no_preroll(settings);
  EXPECT_EQ(code_of([&] { no_preroll.add_preroll(p.reference.data(), p.evaluated.data()); }),
            ErrorCode::kCallOrder);

  tarvik::Stream plain(settings);
  const int16_t value = 1;
  EXPECT_EQ(code_of([&] { plain.add_mask(&value, 1); }), ErrorCode::kCallOrder);
  EXPECT_EQ(code_of([&] { plain.add_vad(&value, 1); }), ErrorCode::kCallOrder);
  EXPECT_EQ(code_of([&] { plain.add(&value, &value, 1, &value); }), ErrorCode::kCallOrder);
  tarvik::Stream masked(settings, {false, true});
  EXPECT_EQ(code_of([&] { masked.add(&value, &value, 1); }), ErrorCode::kCallOrder);
}

}  // namespace
