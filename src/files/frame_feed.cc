#include "files/frame_feed.h"

#include <array>

#include "analysis/limits.h"
#include "engine/console_texts.h"
#include "files/run_failure.h"

namespace tarvik {

void read_preroll(RunFiles& files, Engine& engine) {
  const int l_preroll = engine.setup().preroll_length;
  if (l_preroll <= 0) return;

  std::array<int16_t, kBufferSize> ref_pcm;
  std::array<int16_t, kBufferSize> eval_pcm;
  if (files.reference_reader->read(ref_pcm.data(), l_preroll) < l_preroll) {
    throw RunFailure(frozen::kMissingReference);
  }
  if (files.evaluated_reader->read(eval_pcm.data(), l_preroll) < l_preroll) {
    throw RunFailure(frozen::kMissingEvaluated);
  }
  engine.add_preroll(ref_pcm.data(), eval_pcm.data());
}

void run_frames(RunFiles& files, Engine& engine, FrameObserver* observer) {
  const int l_frame = engine.setup().frame_length;
  std::array<int16_t, kBufferSize> ref_pcm;
  std::array<int16_t, kBufferSize> eval_pcm;
  int16_t vad_flag = 1;
  int16_t mask_value = 1;
  // 64 bits: a run of one-sample frames passes 2^31 frames after 74 hours
  // at 8000 Hz, where a 32-bit count would overflow.
  int64_t frame_number = 0;

  SampleReader& eval_input = *files.evaluated_reader;
  SampleReader& ref_input = *files.reference_reader;
  SampleReader* vad_input = files.vad_reader.get();
  SampleReader* mask_input = files.mask_reader.get();

  for (;;) {
    if (eval_input.read(eval_pcm.data(), l_frame) < l_frame) break;
    if (ref_input.read(ref_pcm.data(), l_frame) < l_frame) break;
    if (observer != nullptr) observer->frame_read(frame_number);
    ++frame_number;

    if (vad_input != nullptr) {
      if (vad_input->read(&vad_flag, 1) < 1) {
        throw RunFailure(frozen::kMissingVad);
      }
    }
    if (mask_input != nullptr) {
      // Only the first value of the frame's stretch is used; the others are
      // stepped over, not converted.
      const int present = mask_input->read(&mask_value, 1) + mask_input->skip(l_frame - 1);
      if (present < l_frame) {
        throw RunFailure(frozen::kMissingMask);
      }
    }

    FrameGates gates;
    gates.measured = mask_value == 1;
    gates.active = vad_flag != 0;
    engine.add_frame(ref_pcm.data(), eval_pcm.data(), gates);
  }
}

}  // namespace tarvik
