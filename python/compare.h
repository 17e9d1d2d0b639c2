// The comparisons: compare() on arrays and compare_files() on files, both
// through the files layer's run of a pair (the stage order of the tool),
// and Stream, the library's block form behind a lock. The GIL is released
// while the engine runs.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <vector>

#include "note.h"
#include "result.h"
#include "settings.h"
#include "tarvik/tarvik.h"

namespace tarvik_python {

namespace py = pybind11;

Result compare(const py::object& reference, const py::object& evaluated, double fs,
               const py::object& vad, const py::object& mask, const py::object& frame_length,
               const py::object& window_length, const py::object& band_set,
               const py::object& first_band, const py::object& last_band,
               const py::object& figures, const py::object& threads, bool frames,
               const py::object& delay, const py::object& gate_level);

Result compare_files(const py::object& reference, const py::object& evaluated, double fs,
                     const py::object& vad, const py::object& mask,
                     const py::object& frame_length, const py::object& window_length,
                     const py::object& band_set, const py::object& first_band,
                     const py::object& last_band, const py::object& figures,
                     const py::object& threads, bool frames, const py::object& delay,
                     const py::object& gate_level);

// The block form for Python: a Stream behind a lock, so that threads sharing
// one object (with the GIL released) take their turns.
class PyStream {
 public:
  PyStream(const Settings& settings, bool vad, bool mask);

  // Takes the next values of any of the inputs given (None for none).
  void add(const py::object& reference, const py::object& evaluated, const py::object& vad,
           const py::object& mask);
  // The figures so far, or (finish) of every whole frame, ending the stream.
  Result results(bool finish);
  tarvik::StreamCounts counts();
  const tarvik::Setup& setup() const { return stream_->setup(); }

 private:
  bool vad_;
  bool mask_;
  std::vector<tarvik::RunWarning> settings_clamps_;
  std::mutex mutex_;
  std::unique_ptr<tarvik::Stream> stream_;
};

}  // namespace tarvik_python
