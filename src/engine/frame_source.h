// Both signals where they lie (a file on disk), read by the engine threads
// themselves: the caller then hands the engine only each frame's gates,
// and the reading, like the analysis, is shared among the threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

class Engine;
class EngineCore;

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // Samples first .. first + count - 1 of the reference into `reference`
  // and of the evaluated signal into `evaluated`. Positions count from the
  // first sample of frame 0: the pre-roll lies just before it, and what
  // lies before the pre-roll is silence (zeros). Called from any thread,
  // by several at once. Returns false when the samples cannot be read
  // (fail() then tells why).
  virtual bool read(int64_t first, size_t count, int16_t* reference,
                    int16_t* evaluated) const = 0;

  // Throws what made a read() fail.
  [[noreturn]] virtual void fail() const = 0;
};

// The engine behind the frame form, for the library's own file layer.
EngineCore& engine_core(Engine& engine);

}  // namespace tarvik
