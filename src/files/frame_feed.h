// The frame loop over a run's inputs: the pre-roll, then frame after frame
// from both signals with the gates from the mask and VAD files, given to
// the engine.
#pragma once

#include <cstdint>
#include <functional>

#include "files/run_files.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// Told of every frame read, before the engine gets it (the command line
// shows its progress line here).
class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  // `frame_number` counts from 0.
  virtual void frame_read(int64_t frame_number) = 0;
};

// Reads the pre-roll from both signals, reference first, through their
// readers and gives it to the engine. Throws RunFailure when a signal is
// too short ("Warning: execution terminated caused by missing data in the
// original signal file!", or processed).
void read_preroll(RunFiles& files, Engine& engine);

// Streams both signals frame by frame after the pre-roll: the evaluated
// signal is read first, and a short read of either ends the loop normally.
// Every frame read is told to `observer` (when not null) and given to the
// engine with its gates: measured when its first mask value is 1 (always,
// without a mask file), active when its VAD value is nonzero (always,
// without a VAD file). Throws RunFailure on a short VAD or mask file and on
// a read error.
//
// Where the engine threads read the frames in place, the loop no longer
// touches the signal readers, and `readers_free` (when set) is called once,
// after the first measured frame: the caller may then read on from the
// signal readers on a thread of its own, while the frames are analysed,
// as long as nothing else uses them meanwhile.
void run_frames(RunFiles& files, Engine& engine, FrameObserver* observer,
                const std::function<void()>& readers_free = {});

}  // namespace tarvik
