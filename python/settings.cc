/*
 * Turns the keyword arguments of the Python calls into the library's settings and delay request,
 * and rewords the engine's refusal of a sampling frequency for Python callers. make_settings()
 * starts from the library's defaults and overwrites a field when its argument is not None;
 * integers go through int_setting() first, and the two lengths then through clamped_length(),
 * which records each cut beside the settings. Wrong types and values beyond int raise ValueError
 * at this stage, while limits such as those of the bands are left to the engine, whose refusals
 * surface when make_stream() builds the Stream.
 */
#include "settings.h"

#include <climits>
#include <cstdio>
#include <iterator>
#include <string>

#include "files/warnings.h"

namespace tarvik_python {

namespace {

// An integer setting as the engine takes it, or nothing for None; a value
// beyond int is refused here (the engine's own range checks give the
// message for the rest).
std::optional<int> int_setting(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  // NumPy integers are no subclass of int but pass through __index__; 320.0 and "320" have none
  // and are refused, not rounded or parsed.
  if (!py::isinstance<py::int_>(value) && !py::hasattr(value, "__index__")) {
    throw py::value_error(std::string(name) + ": an integer is needed, not " +
                          std::string(py::str(py::type::of(value).attr("__name__"))));
  }
  const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  // A null result means that __index__ itself raised, and that Python exception is passed on as it
  // is.
  if (!number) throw py::error_already_set();
  int overflow = 0;
  // Overflow comes back as a flag, not an exception, so 2**70 (flag set) and 2**31 (fits long
  // long, not int) end in the same message.
  const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0 || v < INT_MIN || v > INT_MAX) {
    throw py::value_error(std::string(name) + ": " + std::string(py::str(value)) +
                          " is out of range");
  }
  return static_cast<int>(v);
}

// A length above the longest frame or window is taken as the longest, as
// the command line's -f and -l take it, with a note.
int clamped_length(int value, const char* name, std::vector<tarvik::RunWarning>& clamps) {
  if (value <= tarvik::kLengthLimit) return value;
  clamps.push_back(tarvik::length_clamped_warning(name, value));
  return tarvik::kLengthLimit;
}

}  // namespace

// The engine's refusal of a sampling frequency, in the module's terms and
// with the frequencies it takes; any other error as it is.
[[noreturn]] void rethrow_worded(const tarvik::Error& error) {
  if (error.setting() != tarvik::Setting::kSamplingFrequency) throw error;
  char value[32];
  std::snprintf(value, sizeof value, "%g", error.value());
  std::string accepted;
  const size_t count = std::size(tarvik::kSamplingFrequencies);
  for (size_t i = 0; i < count; ++i) {
    // The first entry takes no separator and the last takes " or ": four frequencies read "8000,
    // 16000, 32000 or 48000".
    accepted += (i == 0 ? "" : i + 1 == count ? " or " : ", ") +
                std::to_string(tarvik::kSamplingFrequencies[i]);
  }
  throw tarvik::Error(error.code(), std::string("fs: ") + value +
                                        " Hz is not taken: the sampling frequency must be " +
                                        accepted + " Hz");
}

// A Stream on the settings, its refusals worded by rethrow_worded().
std::unique_ptr<tarvik::Stream> make_stream(const tarvik::Settings& settings,
                                            tarvik::StreamInputs inputs) {
  try {
    return std::make_unique<tarvik::Stream>(settings, inputs);
  } catch (const tarvik::Error& error) {
    // No return follows because rethrow_worded() never comes back.
    rethrow_worded(error);
  }
}

Settings make_settings(double fs, const py::object& frame_length,
                       const py::object& window_length, const py::object& band_set,
                       const py::object& first_band, const py::object& last_band,
                       const py::object& figures, const py::object& threads,
                       const py::object& gate_level) {
  Settings made;
  tarvik::Settings& s = made.settings;
  s.sampling_frequency = fs;
  // The condition tests whether a value was given, not whether it is nonzero, so an explicit 0 is
  // stored and left to the engine to judge.
  if (const auto v = int_setting(frame_length, "frame_length")) {
    s.frame_length = clamped_length(*v, "frame_length", made.clamps);
  }
  if (const auto v = int_setting(window_length, "window_length")) {
    s.window_length = clamped_length(*v, "window_length", made.clamps);
  }
  if (const auto v = int_setting(band_set, "band_set")) s.band_set = *v;
  if (const auto v = int_setting(first_band, "first_band")) s.first_band = *v;
  if (const auto v = int_setting(last_band, "last_band")) s.last_band = *v;
  if (const auto v = int_setting(figures, "figures")) {
    // Checked before the cast to unsigned, which would turn -1 into a value with every bit set and
    // so ask for all figures.
    if (*v < 0) {
      throw py::value_error("figures: " + std::to_string(*v) +
                            " is not a combination of BAND_ENERGIES, SEGMENTAL_SNR and "
                            "SPECTRAL_DISTORTION");
    }
    s.figures = static_cast<unsigned>(*v);
  }
  if (const auto v = int_setting(threads, "threads")) s.threads = *v;
  if (!gate_level.is_none()) {
    // bool is a subclass of int in Python, so it is ruled out first; otherwise True would become a
    // level of 1 dB.
    if (py::isinstance<py::bool_>(gate_level) ||
        (!py::isinstance<py::float_>(gate_level) && !py::isinstance<py::int_>(gate_level))) {
      throw py::value_error("gate_level: a level in dB is needed, not " +
                            std::string(py::str(py::type::of(gate_level).attr("__name__"))));
    }
    s.gate_level = py::cast<double>(gate_level);
  }
  return made;
}

tarvik::DelayRequest delay_asked(const py::object& delay) {
  tarvik::DelayRequest asked;
  if (delay.is_none()) return asked;
  if (py::isinstance<py::str>(delay)) {
    if (std::string(py::str(delay)) != "auto") {
      throw py::value_error("delay: 'auto', None or a whole number of samples, not " +
                            std::string(py::repr(delay)));
    }
    asked.kind = tarvik::DelayRequest::kAuto;
    return asked;
  }
  // True would otherwise pass as an int and mean a shift of one sample.
  if (py::isinstance<py::bool_>(delay) ||
      (!py::isinstance<py::int_>(delay) && !py::hasattr(delay, "__index__"))) {
    throw py::value_error("delay: 'auto', None or a whole number of samples, not " +
                          std::string(py::repr(delay)));
  }
  asked.kind = tarvik::DelayRequest::kSamples;
  asked.samples = py::cast<int64_t>(py::reinterpret_steal<py::int_>(PyNumber_Index(delay.ptr())));
  return asked;
}

}  // namespace tarvik_python
