#include "run/frame_loop.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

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

namespace {

// The frame loop's reads of one signal file: a headerless regular file in
// large blocks, anything else (an audio file, a pipe) through its audio
// input, which reads as much as each frame asks.
class SignalFrames {
 public:
  SignalFrames(const NamedFile& file, const char* role) : file_(file), role_(role) {
    const bool raw = !file.audio || file.audio->format().format == "raw";
    if (raw) {
      auto blocks = std::make_unique<Pcm16Reader>(file, role);
      if (blocks->whole_blocks()) blocks_ = std::move(blocks);
    }
  }

  int read(int16_t* dst, int count) {
    return blocks_ ? blocks_->read(dst, count) : read_signal(file_, role_, dst, count);
  }

 private:
  const NamedFile& file_;
  const char* role_;
  std::unique_ptr<Pcm16Reader> blocks_;
};

// The progress line " Frame:%6ld\r" of one frame number, formatted by hand:
// a formatted print per frame costs more than a measured frame's band scan.
class ProgressLine {
 public:
  // Writes the line of `frame_number` on the console.
  void show(std::FILE* console, int64_t frame_number) {
    // Digits from the right, then the sign, then spaces up to six columns,
    // then the label; the '\r' stays at the end of the text.
    char* const end = text_ + sizeof text_ - 1;
    char* p = end;
    const bool negative = frame_number < 0;
    uint64_t magnitude = negative ? 0u - static_cast<uint64_t>(frame_number)
                                  : static_cast<uint64_t>(frame_number);
    do {
      *--p = static_cast<char>('0' + magnitude % 10u);
      magnitude /= 10u;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    while (end - p < 6) *--p = ' ';
    p -= 7;
    std::memcpy(p, " Frame:", 7);
    std::fwrite(p, 1, static_cast<size_t>(end + 1 - p), console);
  }

 private:
  // " Frame:", at most 20 columns of a 64-bit number, '\r'.
  char text_[7 + 20 + 1] = {' ', 'F', 'r', 'a', 'm', 'e', ':', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '\r'};
};

}  // namespace

void run_frames(const RunSettings& settings, Engine& engine, std::FILE* console) {
  const int l_frame = engine.setup().frame_length;
  std::array<int16_t, kBufferSize> ref_pcm;
  std::array<int16_t, kBufferSize> eval_pcm;
  int16_t vad_flag = 1;
  int16_t mask_value = 1;
  // 64 bits: a run of one-sample frames passes 2^31 frames after 74 hours
  // at 8000 Hz, where a 32-bit count would overflow.
  int64_t frame_number = 0;
  ProgressLine progress;

  // Large reads of the signal and mask files; of the mask only each
  // frame's first value is converted. The VAD file gives one value per
  // frame and keeps its plain reads.
  SignalFrames eval_input(settings.processed_file, "evaluated input");
  SignalFrames ref_input(settings.original_file, "reference input");
  std::unique_ptr<Pcm16Reader> mask_input;
  if (settings.mask_file) {
    mask_input = std::make_unique<Pcm16Reader>(settings.mask_file, "mask input");
  }

  for (;;) {
    if (eval_input.read(eval_pcm.data(), l_frame) < l_frame) break;
    if (ref_input.read(ref_pcm.data(), l_frame) < l_frame) break;
    if (!settings.quiet) progress.show(console, frame_number);
    ++frame_number;

    if (settings.VAD_file) {
      if (read_pcm16(settings.VAD_file, "VAD input", &vad_flag, 1) < 1) {
        throw RunFailure(
            "Warning: execution terminated caused by missing data in the VAD file:\n");
      }
    }
    if (mask_input) {
      // Only the first value of the frame's stretch is used; the others are
      // stepped over, not converted.
      const int present = mask_input->read(&mask_value, 1) + mask_input->skip(l_frame - 1);
      if (present < l_frame) {
        throw RunFailure(
            "Warning: execution terminated caused by missing data in the mask file:\n"
            "         the mask file must have the same length as the Noise suppressed output!");
      }
    }

    FrameGates gates;
    gates.measured = mask_value == 1;
    gates.active = vad_flag != 0;
    engine.add_frame(ref_pcm.data(), eval_pcm.data(), gates);
  }
  std::fputs("\n Done.\n\n", console);
}

}  // namespace tarvik
