// Fuzz target over the engine API: settings in and out of range, then a
// sequence of frame-form or block-form calls, in or out of order.
//
// The block form must give the figures of the frame form, bit for bit, for
// the same samples and gates however they are cut into blocks: every input
// given to a Stream is kept, replayed frame by frame into an Engine, and
// the two results compared. Any other failure must be a tarvik::Error with
// a one-line message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarvik/tarvik.h"

namespace {

// Decodes the fuzz input front to back. Past the end each read yields zero instead of failing, so
// a value cut short still decodes, and loops over the input must test empty() to stop.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Samples of one of a few kinds, from a small generator seeded by the input.
std::vector<int16_t> make_samples(Reader& in, size_t count) {
  // The kind and the seed take five input bytes whatever the count, so a long block costs the
  // fuzzer no more input than a short one. Once the input has run out, kind is 0 and the block is
  // silence.
  const uint8_t kind = in.u8();
  uint32_t state = in.u32() | 1u;
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    switch (kind % 6) {
      case 0: out[i] = 0; break;
      case 1: out[i] = static_cast<int16_t>(state >> 16); break;
      case 2: out[i] = (i & 1) ? INT16_MIN : INT16_MAX; break;
      case 3: out[i] = static_cast<int16_t>(kind); break;
      case 4: out[i] = static_cast<int16_t>((state >> 16) & 3); break;  // mask-like 0..3
      // The top 12 bits of the state give 0..4095, so these samples lie in -2048..2047, well below
      // full scale.
      default: out[i] = static_cast<int16_t>(static_cast<int32_t>(state >> 20) - 2048); break;
    }
  }
  return out;
}

void check_error(const tarvik::Error& error) {
  const std::string text = error.what();
  if (text.empty() || text.back() == '\n') std::abort();
}

uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Aborts on the first difference. The band counts are compared before the loop, so indexing
// b.bands by a's size stays in range.
void expect_same(const tarvik::Results& a, const tarvik::Results& b) {
  if (a.frames_read != b.frames_read || a.frames_measured != b.frames_measured ||
      a.frames_active != b.frames_active || a.figures != b.figures ||
      bits(a.seg_snr) != bits(b.seg_snr) || bits(a.lsd_bin) != bits(b.lsd_bin) ||
      bits(a.lsd_band) != bits(b.lsd_band) || a.bands.size() != b.bands.size()) {
    std::abort();
  }
  for (size_t i = 0; i < a.bands.size(); ++i) {
    const tarvik::BandResult& x = a.bands[i];
    const tarvik::BandResult& y = b.bands[i];
    if (x.band != y.band || bits(x.reference_energy) != bits(y.reference_energy) ||
        bits(x.evaluated_energy) != bits(y.evaluated_energy) || bits(x.db) != bits(y.db) ||
        bits(x.percent) != bits(y.percent) || bits(x.ratio) != bits(y.ratio)) {
      std::abort();
    }
  }
}

// Active frames are a subset of measured frames, and those of frames read. With active at least 0,
// the chain also rules out a negative value in the other two counts.
void check_counts(const tarvik::Results& r) {
  if (r.frames_measured > r.frames_read || r.frames_active > r.frames_measured ||
      r.frames_active < 0) {
    std::abort();
  }
}

tarvik::Settings read_settings(Reader& in) {
  static const double kRates[] = {8000, 16000, 32000, 48000, 44100, 0, -16000, 16000.5};
  tarvik::Settings s;
  const uint8_t rate = in.u8();
  s.sampling_frequency = kRates[rate % 8];
  // Mostly short frames and windows, so that inputs stay fast; sometimes
  // any 16-bit value.
  const uint16_t frame = in.u16();
  // With the top bit set the cast gives a negative length (0x8001 becomes -32767); otherwise the
  // length is 0..299, so 512 becomes 212.
  s.frame_length = (frame & 0x8000) ? static_cast<int16_t>(frame) : frame % 300;
  const uint16_t window = in.u16();
  s.window_length = (window & 0x8000) ? static_cast<int16_t>(window) : window % 600;
  // The remainder keeps the sign of the signed byte: band_set falls in -7..7 and first_band in
  // -29..29, which reaches values on both sides of zero.
  s.band_set = static_cast<int8_t>(in.u8()) % 8;
  s.first_band = static_cast<int8_t>(in.u8()) % 30;
  s.last_band = static_cast<int16_t>(in.u16());
  if (in.u8() & 1) s.last_band = static_cast<int>(in.u32());
  s.figures = in.u8() % 9;
  return s;
}

// Work per input: at most this many samples of each signal, and at most
// this many frames (a one-sample frame under a long window costs a
// transform per sample).
constexpr size_t kMostSamples = 1u << 16;
constexpr size_t kMostFrames = 1024;

// Each op byte picks a call: remainder 0 gives the pre-roll, 3 reads the results, 1 and 2 add a
// frame. Nothing enforces a sensible order, so the engine itself has to refuse a misplaced call.
void run_frame_form(Reader& in, const tarvik::Settings& settings) {
  tarvik::Engine engine(settings);
  const tarvik::Setup& setup = engine.setup();
  const size_t preroll = static_cast<size_t>(setup.preroll_length);
  const size_t frame = static_cast<size_t>(setup.frame_length);
  size_t given = 0;
  size_t frames = 0;
  while (!in.empty() && given < kMostSamples && frames < kMostFrames) {
    const uint8_t op = in.u8();
    try {
      if (op % 4 == 0) {
        const std::vector<int16_t> ref = make_samples(in, preroll);
        const std::vector<int16_t> eval = make_samples(in, preroll);
        engine.add_preroll(ref.data(), eval.data());
        given += preroll;
      } else if (op % 4 == 3) {
        check_counts(engine.results());
      } else {
        const std::vector<int16_t> ref = make_samples(in, frame);
        const std::vector<int16_t> eval = make_samples(in, frame);
        tarvik::FrameGates gates;
        // Bits 4 and 5 of the op close the gates independently, so a frame can be marked active
        // yet not measured.
        gates.measured = (op & 0x10) == 0;
        gates.active = (op & 0x20) == 0;
        engine.add_frame(ref.data(), eval.data(), gates);
        given += frame;
        ++frames;
      }
    } catch (const tarvik::Error& error) {
      // The constructor has accepted the settings and the block lengths come from its setup, so
      // call order is the one complaint left; another code aborts.
      if (error.code() != tarvik::ErrorCode::kCallOrder) std::abort();
      check_error(error);
    }
  }
  const tarvik::Results r = engine.results();
  check_counts(r);
  if ((settings.figures & tarvik::kBandEnergies) != 0 && r.bands.size() != setup.bands.size()) {
    std::abort();
  }
}

void run_block_form(Reader& in, const tarvik::Settings& settings) {
  tarvik::StreamInputs inputs;
  const uint8_t which = in.u8();
  inputs.vad = (which & 1) != 0;
  inputs.mask = (which & 2) != 0;
  tarvik::Stream stream(settings, inputs);
  // The cap per signal is the smaller of the two limits: a pre-roll of 20 and frames of 10 samples
  // give 20 + 1024 * 10 = 10260, while frames of 160 hit the 65536 limit first.
  const size_t most = std::min(kMostSamples,
                               static_cast<size_t>(stream.setup().preroll_length) +
                                   kMostFrames * static_cast<size_t>(stream.setup().frame_length));

  std::vector<int16_t> ref, eval, mask, vad;
  while (!in.empty() && ref.size() + eval.size() < 2 * most) {
    const uint8_t op = in.u8();
    // Blocks hold 0..255 samples, or 0..4199 when the top bit is set, so cuts fall inside frames
    // and empty blocks occur too.
    const size_t count = (op & 0x80) ? in.u16() % 4200 : in.u8();
    try {
      switch (op % 7) {
        case 0: {
          const std::vector<int16_t> s = make_samples(in, count);
          stream.add_reference(s.data(), s.size());
          // The copy is kept only after the call returns. A call that throws must therefore have
          // taken nothing, or the replay below would run on different samples from the stream.
          ref.insert(ref.end(), s.begin(), s.end());
          break;
        }
        case 1: {
          const std::vector<int16_t> s = make_samples(in, count);
          stream.add_evaluated(s.data(), s.size());
          eval.insert(eval.end(), s.begin(), s.end());
          break;
        }
        case 2: {
          const std::vector<int16_t> s = make_samples(in, count);
          stream.add_mask(s.data(), s.size());
          mask.insert(mask.end(), s.begin(), s.end());
          break;
        }
        case 3: {
          // The count is kept under 64 because a flag covers a whole frame, not one sample.
          const std::vector<int16_t> s = make_samples(in, count % 64);
          stream.add_vad(s.data(), s.size());
          vad.insert(vad.end(), s.begin(), s.end());
          break;
        }
        case 4: {
          const std::vector<int16_t> r = make_samples(in, count);
          const std::vector<int16_t> e = make_samples(in, count);
          const std::vector<int16_t> m = make_samples(in, count);
          const bool with_mask = (op & 0x40) != 0;
          // One call carries two or three signals, and a throw skips all the inserts below, so the
          // replay counts on a refused call leaving every signal as it was.
          stream.add(r.data(), e.data(), count, with_mask ? m.data() : nullptr);
          ref.insert(ref.end(), r.begin(), r.end());
          eval.insert(eval.end(), e.begin(), e.end());
          if (with_mask) mask.insert(mask.end(), m.begin(), m.end());
          break;
        }
        case 5:
          check_counts(stream.results());
          break;
        default:
          check_counts(stream.finish());
          break;
      }
    } catch (const tarvik::Error& error) {
      check_error(error);
    }
  }

  // The frame form over the same inputs.
  tarvik::Engine engine(settings);
  const size_t preroll = static_cast<size_t>(engine.setup().preroll_length);
  const size_t frame = static_cast<size_t>(engine.setup().frame_length);
  // Only the stretch both signals cover can be framed. If it is shorter than the pre-roll, the
  // engine is given nothing and the stream must report the same as an untouched engine.
  const size_t common = ref.size() < eval.size() ? ref.size() : eval.size();
  if (common >= preroll) {
    if (preroll > 0) engine.add_preroll(ref.data(), eval.data());
    // Whole frames only: with a pre-roll of 80, frames of 160 and 500 common samples, frames end
    // at 240 and 400, and the third would need 560, so two are added.
    for (size_t n = 0; preroll + (n + 1) * frame <= common; ++n) {
      if (inputs.vad && n >= vad.size()) break;
      // The mask is indexed from the first frame, without the pre-roll offset. A frame waits for
      // all its mask samples although the first alone sets the gate.
      if (inputs.mask && (n + 1) * frame > mask.size()) break;
      tarvik::FrameGates gates;
      if (inputs.vad) gates.active = vad[n] != 0;
      // Exactly 1 opens this gate, so mask values 2 and 3 reject the frame, whereas any nonzero
      // VAD flag counts as active.
      if (inputs.mask) gates.measured = mask[n * frame] == 1;
      const size_t at = preroll + n * frame;
      engine.add_frame(ref.data() + at, eval.data() + at, gates);
    }
  }
  // Uses results(), not finish(), so the comparison also holds for inputs that never finished the
  // stream.
  expect_same(stream.results(), engine.results());
}

}  // namespace

// The low bit of the first byte picks the form and the settings follow, laid out alike for both.
// Settings the constructor refuses end the input normally once the message has been checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const bool block_form = (in.u8() & 1) != 0;
  const tarvik::Settings settings = read_settings(in);
  try {
    if (block_form) {
      run_block_form(in, settings);
    } else {
      run_frame_form(in, settings);
    }
  } catch (const tarvik::Error& error) {
    // Only the constructors may end up here.
    check_error(error);
  }
  return 0;
}
