#include "run/frame_loop.h"

#include <array>
#include <cstdint>

#include "analysis/limits.h"
#include "run/audio_input.h"
#include "run/pcm16_input.h"
#include "run/run_failure.h"

namespace tarvik {

void read_preroll(const RunSettings& settings, Engine& engine) {
  const int l_preroll = engine.setup().preroll_length;
  if (l_preroll <= 0) return;

  std::array<int16_t, kBufferSize> ref_pcm;
  std::array<int16_t, kBufferSize> eval_pcm;
  if (read_signal(settings.original_file, "reference input", ref_pcm.data(), l_preroll) <
      l_preroll) {
    throw RunFailure(
        "Warning: execution terminated caused by missing data in the original signal file!");
  }
  if (read_signal(settings.processed_file, "evaluated input", eval_pcm.data(), l_preroll) <
      l_preroll) {
    throw RunFailure(
        "Warning: execution terminated caused by missing data in the processed signal file!");
  }
  engine.add_preroll(ref_pcm.data(), eval_pcm.data());
}

void run_frames(const RunSettings& settings, Engine& engine, std::FILE* console) {
  const int l_frame = engine.setup().frame_length;
  std::array<int16_t, kBufferSize> ref_pcm;
  std::array<int16_t, kBufferSize> eval_pcm;
  std::array<int16_t, kBufferSize> mask_values;
  int16_t vad_flag = 1;
  int16_t mask_value = 1;
  int32_t frame_number = 0;

  for (;;) {
    if (read_signal(settings.processed_file, "evaluated input", eval_pcm.data(), l_frame) <
        l_frame) {
      break;
    }
    if (read_signal(settings.original_file, "reference input", ref_pcm.data(), l_frame) <
        l_frame) {
      break;
    }
    if (!settings.quiet) std::fprintf(console, " Frame:%6ld\r", static_cast<long>(frame_number));
    ++frame_number;

    if (settings.VAD_file) {
      if (read_pcm16(settings.VAD_file, "VAD input", &vad_flag, 1) < 1) {
        throw RunFailure(
            "Warning: execution terminated caused by missing data in the VAD file:\n");
      }
    }
    if (settings.mask_file) {
      // Only the first value of the frame's stretch is used.
      if (read_pcm16(settings.mask_file, "mask input", mask_values.data(), l_frame) < l_frame) {
        throw RunFailure(
            "Warning: execution terminated caused by missing data in the mask file:\n"
            "         the mask file must have the same length as the Noise suppressed output!");
      }
      mask_value = mask_values[0];
    }

    FrameGates gates;
    gates.measured = mask_value == 1;
    gates.active = vad_flag != 0;
    engine.add_frame(ref_pcm.data(), eval_pcm.data(), gates);
  }
  std::fputs("\n Done.\n\n", console);
}

}  // namespace tarvik
