// The block form: framing and pre-roll over samples given in blocks of any
// size.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/format_text.h"
#include "tarvik/tarvik.h"

namespace tarvik {

namespace {

// Samples given but not yet used, per input. Each queue is consumed from
// its front and compacted when its front passes half of what it holds, so
// what a queue keeps is bounded by what a caller gives ahead of the other
// inputs.
class SampleQueue {
 public:
  void push(const int16_t* values, size_t count) {
    if (count == 0) return;
    // Erasing only once at least half is used keeps the cost low: no more samples are moved down
    // than were consumed. With 1000 held and 500 used, the other 500 move. Both this and the
    // insertion can move the data, so a pointer from front() must not be kept across a push.
    if (front_ > 0 && front_ >= data_.size() / 2) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(front_));
      front_ = 0;
    }
    data_.insert(data_.end(), values, values + count);
    received_ += static_cast<int64_t>(count);
  }
  size_t size() const { return data_.size() - front_; }
  const int16_t* front() const { return data_.data() + front_; }
  // Only the index moves, so the samples stay readable until the next push. `count` must not
  // exceed size(), whose unsigned difference would otherwise wrap to a huge number.
  void pop(size_t count) { front_ += count; }
  int64_t received() const { return received_; }

 private:
  std::vector<int16_t> data_;
  size_t front_ = 0;
  int64_t received_ = 0;
};

}  // namespace

struct Stream::Queues {
  SampleQueue reference;
  SampleQueue evaluated;
  SampleQueue mask;
  SampleQueue vad;
  bool preroll_taken = false;
  bool finished = false;  // finish() gave the figures: the stream takes nothing more
};

Stream::Stream(const Settings& settings, StreamInputs inputs)
    : engine_(settings), inputs_(inputs), queues_(std::make_unique<Queues>()) {
  // Without a pre-roll there is nothing to wait for: process() goes straight to the frames, and
  // finish() does not report missing samples.
  queues_->preroll_taken = engine_.setup().preroll_length == 0;
}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

const Setup& Stream::setup() const { return engine_.setup(); }

void Stream::refuse_after_finish() const {
  if (queues_->finished) {
    throw Error(ErrorCode::kCallOrder, "The stream has ended: finish() gave its figures");
  }
}

void Stream::add_reference(const int16_t* samples, size_t count) {
  refuse_after_finish();
  queues_->reference.push(samples, count);
  process();
}

void Stream::add_evaluated(const int16_t* samples, size_t count) {
  refuse_after_finish();
  queues_->evaluated.push(samples, count);
  process();
}

void Stream::add_mask(const int16_t* values, size_t count) {
  refuse_after_finish();
  if (!inputs_.mask) throw Error(ErrorCode::kCallOrder, "Mask values given to a stream without a mask");
  queues_->mask.push(values, count);
  process();
}

void Stream::add_vad(const int16_t* flags, size_t count) {
  refuse_after_finish();
  if (!inputs_.vad) throw Error(ErrorCode::kCallOrder, "VAD flags given to a stream without VAD");
  queues_->vad.push(flags, count);
  process();
}

void Stream::add(const int16_t* reference, const int16_t* evaluated, size_t count,
                 const int16_t* mask) {
  refuse_after_finish();
  // Both checks come before the first push, so a refused call leaves the queues as they were. A
  // null mask passes when `count` is 0.
  if (inputs_.mask && mask == nullptr && count > 0) {
    throw Error(ErrorCode::kCallOrder, "A stream with a mask takes mask values beside its samples");
  }
  if (!inputs_.mask && mask != nullptr) {
    throw Error(ErrorCode::kCallOrder, "Mask values given to a stream without a mask");
  }
  queues_->reference.push(reference, count);
  queues_->evaluated.push(evaluated, count);
  if (mask != nullptr) queues_->mask.push(mask, count);
  process();
}

// Runs after every addition and uses up all the whole frames that every input in use can supply;
// the rest waits for a later call. With frames of 320 samples and no gates, 1000 reference and 700
// evaluated samples give two frames and leave 360 and 60.
void Stream::process() {
  Queues& q = *queues_;
  const size_t preroll = static_cast<size_t>(engine_.setup().preroll_length);
  const size_t frame = static_cast<size_t>(engine_.setup().frame_length);

  if (!q.preroll_taken) {
    if (q.reference.size() < preroll || q.evaluated.size() < preroll) return;
    engine_.add_preroll(q.reference.front(), q.evaluated.front());
    q.reference.pop(preroll);
    q.evaluated.pop(preroll);
    q.preroll_taken = true;
  }
  for (;;) {
    // Every input is tested before anything is taken, so a frame that still lacks one of them
    // leaves all the queues in step.
    if (q.reference.size() < frame || q.evaluated.size() < frame) return;
    if (inputs_.vad && q.vad.size() < 1) return;
    if (inputs_.mask && q.mask.size() < frame) return;
    FrameGates gates;
    if (inputs_.vad) {
      gates.active = q.vad.front()[0] != 0;
      q.vad.pop(1);
    }
    if (inputs_.mask) {
      // Only the first value of the frame's stretch is used.
      gates.measured = q.mask.front()[0] == 1;
      q.mask.pop(frame);
    }
    engine_.add_frame(q.reference.front(), q.evaluated.front(), gates);
    q.reference.pop(frame);
    q.evaluated.pop(frame);
  }
}

Results Stream::results() const { return engine_.results(); }

void Stream::set_frame_record_observer(FrameRecordObserver observer) {
  engine_.set_frame_record_observer(std::move(observer));
}

// Samples short of a whole frame are left out of the figures. When it throws for missing input,
// the stream stays open: the input can still be added and finish() called again.
Results Stream::finish() {
  refuse_after_finish();
  const Queues& q = *queues_;
  const size_t frame = static_cast<size_t>(engine_.setup().frame_length);
  if (!q.preroll_taken) {
    const size_t preroll = static_cast<size_t>(engine_.setup().preroll_length);
    // The reference is tested first, so it is the one reported when both signals are short.
    if (q.reference.size() < preroll) {
      throw Error(ErrorCode::kMissingReference,
                  "Warning: execution terminated caused by missing data in the original signal "
                  "file!");
    }
    throw Error(ErrorCode::kMissingEvaluated,
                "Warning: execution terminated caused by missing data in the processed signal "
                "file!");
  }
  if (q.reference.size() >= frame && q.evaluated.size() >= frame) {
    // A whole frame of both signals is waiting: its gates are missing.
    const Results so_far = engine_.results();
    // Frames already read plus those waiting: with 10 read, and 700 and 1000 samples waiting in
    // frames of 320, 700 / 320 gives 2 more, so 12 frames need gates.
    const int64_t frames =
        so_far.frames_read + static_cast<int64_t>(std::min(q.reference.size(), q.evaluated.size()) / frame);
    if (inputs_.vad && q.vad.size() < 1) {
      throw Error(ErrorCode::kMissingVad,
                  format_text("VAD flags: %" PRId64 " given, but %" PRId64
                              " whole frames of the signals need one each",
                              q.vad.received(), frames));
    }
    // No test is needed here: process() has already taken every frame it could, so if the VAD flag
    // is there, only the mask can be holding this one back.
    throw Error(ErrorCode::kMissingMask,
                format_text("Mask values: %" PRId64 " given, but %" PRId64
                            " whole frames of %zu samples need %" PRId64 " (one per sample)",
                            q.mask.received(), frames, frame,
                            frames * static_cast<int64_t>(frame)));
  }
  queues_->finished = true;
  return engine_.results();
}

// Can also be called after finish(). The received totals are not lowered as frames are used,
// whereas the unused counts are what still lies in the queues: 12 flags given for 10 frames leave
// 2 unused.
StreamCounts Stream::counts() const {
  const Queues& q = *queues_;
  StreamCounts c;
  c.reference_samples = q.reference.received();
  c.evaluated_samples = q.evaluated.received();
  c.vad_flags = q.vad.received();
  c.mask_values = q.mask.received();
  c.unused_vad_flags = static_cast<int64_t>(q.vad.size());
  c.unused_mask_values = static_cast<int64_t>(q.mask.size());
  return c;
}

}  // namespace tarvik
