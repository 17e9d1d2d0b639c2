// The frame loop over a run's inputs, on inputs held in memory: what a
// real file would add is the reader's business, tested with the files.
#include "files/frame_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/run_failure.h"
#include "files/run_files.h"
#include "files/sample_reader.h"
#include "tarvik/tarvik.h"

namespace {

using Samples = std::vector<int16_t>;

// An input held in memory, read front to back.
class MemoryReader final : public tarvik::SampleReader {
 public:
  explicit MemoryReader(Samples samples) : samples_(std::move(samples)) {
    format_.samples = static_cast<int64_t>(samples_.size());
  }
  int read(int16_t* dst, int count) override {
    const int n = take(count);
    std::copy(samples_.begin() + static_cast<std::ptrdiff_t>(at_),
              samples_.begin() + static_cast<std::ptrdiff_t>(at_) + n, dst);
    at_ += static_cast<size_t>(n);
    return n;
  }
  int skip(int count) override {
    const int n = take(count);
    at_ += static_cast<size_t>(n);
    return n;
  }
  tarvik::SignalLength length(int64_t) override { return {format_.samples, true}; }
  const tarvik::SignalFormat& format() const override { return format_; }

 private:
  int take(int count) const {
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(count, 0)),
                                             samples_.size() - at_));
  }
  Samples samples_;
  size_t at_ = 0;
  tarvik::SignalFormat format_;
};

// Records the frame numbers told.
struct FrameNumbers final : tarvik::FrameObserver {
  std::vector<int64_t> seen;
  void frame_read(int64_t frame_number) override { seen.push_back(frame_number); }
};

// 8-sample frames at 8000 Hz with a 16-sample window: a pre-roll of
// `preroll` samples, then frames.
tarvik::Engine make_engine() {
  tarvik::Settings s;
  s.sampling_frequency = 8000;
  s.frame_length = 8;
  s.window_length = 16;
  return tarvik::Engine(s);
}

Samples ramp(size_t count) {
  Samples s(count);
  for (size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>(100 + 37 * (i % 50));
  return s;
}

struct Inputs {
  size_t reference = 0;  // samples of each input; 0 = none (VAD, mask)
  size_t evaluated = 0;
  Samples vad;
  Samples mask;
  bool with_vad = false;
  bool with_mask = false;
};

tarvik::RunFiles memory_files(const Inputs& in) {
  tarvik::RunFiles files;
  files.reference_reader = std::make_unique<MemoryReader>(ramp(in.reference));
  files.evaluated_reader = std::make_unique<MemoryReader>(ramp(in.evaluated));
  if (in.with_vad) files.vad_reader = std::make_unique<MemoryReader>(in.vad);
  if (in.with_mask) files.mask_reader = std::make_unique<MemoryReader>(in.mask);
  return files;
}

// One mask stretch of 8 values whose first value is `first`.
void stretch(Samples& mask, int16_t first) {
  mask.push_back(first);
  mask.insert(mask.end(), 7, 1);
}

TEST(FrameFeed, MaskAndVadGateEachFrame) {
  tarvik::Engine engine = make_engine();
  const size_t preroll = static_cast<size_t>(engine.setup().preroll_length);
  ASSERT_EQ(preroll, 4u);
  Inputs in;
  in.reference = preroll + 5 * 8 + 3;  // five whole frames and a part frame
  in.evaluated = preroll + 6 * 8;
  in.with_vad = in.with_mask = true;
  in.vad = {1, 1, 0, 7, 0};
  for (int first : {1, 0, 1, 1, 2}) stretch(in.mask, static_cast<int16_t>(first));
  tarvik::RunFiles files = memory_files(in);
  FrameNumbers numbers;
  tarvik::read_preroll(files, engine);
  tarvik::run_frames(files, engine, &numbers);
  const tarvik::Results r = engine.results();
  EXPECT_EQ(r.frames_read, 5);
  EXPECT_EQ(r.frames_measured, 3);  // first mask values 1, 1, 1 (0 and 2 are not 1)
  EXPECT_EQ(r.frames_active, 2);    // of those, VAD 1 and 7
  EXPECT_EQ(numbers.seen, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TEST(FrameFeed, InputsThatEndTooEarly) {
  struct Case {
    const char* name;
    Inputs in;
    bool preroll;  // fails in the pre-roll, else in the frames
    std::string text;
  };
  Samples four_stretches;
  for (int i = 0; i < 4; ++i) stretch(four_stretches, 1);
  four_stretches.resize(4 * 8 - 1);
  const Case cases[] = {
      {"reference", {3, 100, {}, {}, false, false}, true,
       "Warning: execution terminated caused by missing data in the original signal file!"},
      {"evaluated", {100, 3, {}, {}, false, false}, true,
       "Warning: execution terminated caused by missing data in the processed signal file!"},
      {"VAD", {4 + 4 * 8, 4 + 4 * 8, {1, 1, 1}, {}, true, false}, false,
       "Warning: execution terminated caused by missing data in the VAD file:\n"},
      {"mask", {4 + 4 * 8, 4 + 4 * 8, {}, four_stretches, false, true}, false,
       "Warning: execution terminated caused by missing data in the mask file:\n"
       "         the mask file must have the same length as the Noise suppressed output!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarvik::Engine engine = make_engine();
    tarvik::RunFiles files = memory_files(c.in);
    try {
      tarvik::read_preroll(files, engine);
      EXPECT_FALSE(c.preroll) << "the pre-roll was read";
      tarvik::run_frames(files, engine, nullptr);
      ADD_FAILURE() << "the run did not fail";
    } catch (const tarvik::RunFailure& failure) {
      EXPECT_EQ(failure.console_text(), c.text);
      EXPECT_FALSE(failure.show_usage());
    }
    // The frames before the one without its VAD flag or whole mask stretch
    // reached the engine: three.
    if (!c.preroll) {
      EXPECT_EQ(engine.results().frames_read, 3);
    }
  }
}

}  // namespace
