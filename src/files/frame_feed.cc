#include "files/frame_feed.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "analysis/limits.h"
#include "engine/console_texts.h"
#include "engine/engine_core.h"
#include "engine/format_text.h"
#include "files/in_place_source.h"
#include "files/run_failure.h"

namespace tarvik {

void read_preroll(RunFiles& files, Engine& engine) {
  const int l_preroll = engine.setup().preroll_length;
  if (l_preroll <= 0) return;

  std::array<int16_t, kBufferSize> ref_pcm;
  std::array<int16_t, kBufferSize> eval_pcm;
  if (files.reference_reader->read(ref_pcm.data(), l_preroll) < l_preroll) {
    throw RunFailure(frozen::kMissingReference)
        .with_engine_error(
            std::make_exception_ptr(Error(ErrorCode::kMissingReference, frozen::kMissingReference)));
  }
  if (files.evaluated_reader->read(eval_pcm.data(), l_preroll) < l_preroll) {
    throw RunFailure(frozen::kMissingEvaluated)
        .with_engine_error(
            std::make_exception_ptr(Error(ErrorCode::kMissingEvaluated, frozen::kMissingEvaluated)));
  }
  engine.add_preroll(ref_pcm.data(), eval_pcm.data());
}

namespace {

// The frames both signals hold in all (a lower bound when a signal's
// length is not known yet, as for a pipe), and whether that is exact.
SignalLength frames_in_signals(RunFiles& files, const Setup& setup) {
  const SignalLength r = files.reference_reader->length(0);
  const SignalLength e = files.evaluated_reader->length(0);
  const int64_t samples = std::min(r.samples, e.samples) - setup.preroll_length;
  const bool exact = (r.samples <= e.samples ? r.exact : e.exact);
  return {samples > 0 ? samples / setup.frame_length : 0, exact};
}

// What a short VAD or mask file held and what the run needed, for the
// line on standard error beside the console's fixed text.
std::string short_side_file_note(RunFiles& files, const Setup& setup, bool vad,
                                 int64_t given) {
  const SignalLength frames = frames_in_signals(files, setup);
  const int64_t per = vad ? 1 : setup.frame_length;
  return format_text("tarvik: the %s file %s %s holds %" PRId64 " %s; the signals need %s%" PRId64
                     " (one per %s)\n",
                     vad ? "VAD" : "mask", vad ? "-v" : "-s",
                     (vad ? files.vad.name : files.mask.name).c_str(), given,
                     vad ? "flags" : "values", frames.exact ? "" : "at least ",
                     frames.samples * per, vad ? "frame" : "sample of the frames");
}

// The same shortfall in the library's terms, as its block form words it.
std::exception_ptr short_side_file_error(RunFiles& files, const Setup& setup, bool vad,
                                         int64_t given) {
  const SignalLength frames = frames_in_signals(files, setup);
  const char* at_least = frames.exact ? "" : "at least ";
  if (vad) {
    return std::make_exception_ptr(Error(
        ErrorCode::kMissingVad,
        format_text("VAD flags: %" PRId64 " given, but %s%" PRId64
                    " whole frames of the signals need one each",
                    given, at_least, frames.samples)));
  }
  return std::make_exception_ptr(Error(
      ErrorCode::kMissingMask,
      format_text("Mask values: %" PRId64 " given, but %s%" PRId64 " whole frames of %d samples "
                  "need %" PRId64 " (one per sample)",
                  given, at_least, frames.samples, setup.frame_length,
                  frames.samples * setup.frame_length)));
}

// The gates of the frame just read, from the VAD and mask files (the last
// values read stay in `vad_flag` and `mask_value`). `frame_number` counts
// the frames read, this one included.
// `mask_scratch` has room for a frame's stretch of mask values.
FrameGates read_gates(RunFiles& files, Engine& engine, int64_t frame_number, int16_t& vad_flag,
                      int16_t& mask_value, int16_t* mask_scratch) {
  const int l_frame = engine.setup().frame_length;
  SampleReader* vad_input = files.vad_reader.get();
  SampleReader* mask_input = files.mask_reader.get();
  if (vad_input != nullptr) {
    if (vad_input->read(&vad_flag, 1) < 1) {
      throw RunFailure(frozen::kMissingVad, false,
                       short_side_file_note(files, engine.setup(), true, frame_number - 1))
          .with_engine_error(
              short_side_file_error(files, engine.setup(), true, frame_number - 1));
    }
  }
  if (mask_input != nullptr) {
    // Only the first value of the frame's stretch is used: the stretch is
    // taken where the reader holds it, and the others are not looked at.
    int present = 0;
    const int16_t* const stretch = mask_input->read_view(l_frame, present, mask_scratch);
    if (present > 0) mask_value = stretch[0];
    if (present < l_frame) {
      const int64_t given = (frame_number - 1) * l_frame + present;
      throw RunFailure(frozen::kMissingMask, false,
                       short_side_file_note(files, engine.setup(), false, given))
          .with_engine_error(short_side_file_error(files, engine.setup(), false, given));
    }
  }
  FrameGates gates;
  gates.measured = mask_value == 1;
  gates.active = vad_flag != 0;
  return gates;
}

// Both signals' samples in regular files: the engine threads read the
// frames where they lie, and this loop reads only the gates. The readers
// stay where the pre-roll left them. False where the frames cannot be read
// so (a pipe, a decoded file, one engine thread): nothing is read then.
bool run_frames_in_place(RunFiles& files, Engine& engine, FrameObserver* observer,
                         const std::function<void()>& readers_free) {
  const Setup& setup = engine.setup();
  SignalInPlace reference{{}, FileRole::kReference, files.reference.name};
  SignalInPlace evaluated{{}, FileRole::kEvaluated, files.evaluated.name};
  if (!files.reference_reader->in_place(reference.where) ||
      !files.evaluated_reader->in_place(evaluated.where)) {
    return false;
  }
  const int64_t frames =
      std::min(reference.where.samples, evaluated.where.samples) / setup.frame_length;
  // The readers are at frame 0, the pre-roll just before it.
  EngineCore& core = engine_core(engine);
  if (!core.read_frames_from(std::make_shared<FilesFrameSource>(
          std::move(reference), std::move(evaluated), setup.preroll_length))) {
    return false;
  }
  std::array<int16_t, kBufferSize> mask_pcm;
  int16_t vad_flag = 1;
  int16_t mask_value = 1;
  bool told = !readers_free;
  for (int64_t frame_number = 0; frame_number < frames;) {
    if (observer != nullptr) observer->frame_read(frame_number);
    ++frame_number;
    const FrameGates gates =
        read_gates(files, engine, frame_number, vad_flag, mask_value, mask_pcm.data());
    core.add_frame_in_place(gates);
    if (gates.measured && !told) {
      told = true;
      readers_free();
    }
  }
  return true;
}

}  // namespace

void run_frames(RunFiles& files, Engine& engine, FrameObserver* observer,
                const std::function<void()>& readers_free) {
  if (run_frames_in_place(files, engine, observer, readers_free)) return;
  const int l_frame = engine.setup().frame_length;
  std::array<int16_t, kBufferSize> ref_pcm;
  std::array<int16_t, kBufferSize> eval_pcm;
  std::array<int16_t, kBufferSize> mask_pcm;
  int16_t vad_flag = 1;
  int16_t mask_value = 1;
  // 64 bits: a run of one-sample frames passes 2^31 frames after 74 hours
  // at 8000 Hz, where a 32-bit count would overflow.
  int64_t frame_number = 0;

  SampleReader& eval_input = *files.evaluated_reader;
  SampleReader& ref_input = *files.reference_reader;

  for (;;) {
    // The readers' own samples where they can hand them out (valid until
    // the next read of each), else copies in the arrays.
    int got = 0;
    const int16_t* const eval_frame = eval_input.read_view(l_frame, got, eval_pcm.data());
    if (got < l_frame) break;
    const int16_t* const ref_frame = ref_input.read_view(l_frame, got, ref_pcm.data());
    if (got < l_frame) break;
    if (observer != nullptr) observer->frame_read(frame_number);
    ++frame_number;
    engine.add_frame(ref_frame, eval_frame,
                     read_gates(files, engine, frame_number, vad_flag, mask_value, mask_pcm.data()));
  }
}

}  // namespace tarvik
