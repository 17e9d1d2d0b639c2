/*
 * Python objects are checked and reduced to what the engine can read without Python: a pointer and
 * count of 16-bit values, or a file name as bytes. A buffer is checked for type and shape first,
 * then used in place if its layout already fits and copied value by value if not. Refusals are
 * raised as ValueError and begin with the argument's name.
 */
#include "inputs.h"

#include <cstring>
#include <utility>

namespace tarvik_python {

namespace {

// The value 1 is stored as bytes 01 00 on a little-endian machine, so its first byte tells the
// order.
bool native_is_little_endian() {
  const uint16_t probe = 1;
  unsigned char first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// The element type of a refused buffer, as a user knows it: NumPy's dtype
// name where there is one, else the buffer's format code.
std::string element_type_name(const py::object& object, const std::string& format) {
  if (py::hasattr(object, "dtype")) return py::str(object.attr("dtype"));
  return "format '" + format + "'";
}

}  // namespace

Int16Input::Int16Input(const py::object& object, const char* name) {
  if (!PyObject_CheckBuffer(object.ptr())) {
    throw py::value_error(std::string(name) + ": an int16 array is needed, not " +
                          std::string(py::str(py::type::of(object).attr("__name__"))));
  }
  info_ = py::reinterpret_borrow<py::buffer>(object).request();
  std::string format = info_.format;
  // A format without a prefix means native order. For "<h" the prefix is taken off, leaving order
  // '<' and format "h".
  char order = '@';
  if (!format.empty() && std::strchr("@=<>!", format[0]) != nullptr) {
    order = format[0];
    format.erase(0, 1);
  }
  // Unsigned 16-bit values, format "H", are refused too, although their size fits.
  if (format != "h" || info_.itemsize != 2) {
    const bool signal =
        std::strcmp(name, "reference") == 0 || std::strcmp(name, "evaluated") == 0;
    throw py::value_error(std::string(name) + ": int16 values are needed, not " +
                          element_type_name(object, info_.format) +
                          (signal ? " (no conversion is made; read audio as int16, e.g. "
                                    "soundfile.read(name, dtype='int16'))"
                                  : " (no conversion is made; give 16-bit values as the "
                                    "VAD and mask files hold them)"));
  }
  // Must come before shape[0] and strides[0] are read, as a 0-D buffer has no such entries.
  if (info_.ndim != 1) {
    throw py::value_error(std::string(name) + ": a 1-D array is needed, not " +
                          std::to_string(info_.ndim) + "-D" +
                          (info_.ndim == 2 ? " (take one channel, e.g. x[:, 0])" : ""));
  }
  size_ = static_cast<size_t>(info_.shape[0]);
  const bool swapped = (order == '<' && !native_is_little_endian()) ||
                       ((order == '>' || order == '!') && native_is_little_endian());
  const py::ssize_t stride = info_.strides[0];
  // With no more than one value the stride is never used to step, so it may be anything.
  if (!swapped && (stride == 2 || size_ <= 1)) {
    data_ = static_cast<const int16_t*>(info_.ptr);
    return;
  }
  copy_.resize(size_);
  const unsigned char* at = static_cast<const unsigned char*>(info_.ptr);
  // The stride is in bytes and may be negative: one channel of interleaved stereo has stride 4, a
  // reversed array -2.
  for (size_t i = 0; i < size_; ++i, at += stride) {
    unsigned char bytes[2] = {at[0], at[1]};
    // On a little-endian machine the big-endian bytes 01 02 become 02 01, which reads as 258.
    if (swapped) std::swap(bytes[0], bytes[1]);
    std::memcpy(&copy_[i], bytes, 2);
  }
  data_ = copy_.data();
}

std::optional<Int16Input> optional_input(const py::object& object, const char* name) {
  if (object.is_none()) return std::nullopt;
  // Built in place, because the buffer view inside cannot be copied.
  return std::optional<Int16Input>(std::in_place, object, name);
}

// A file name as the operating system takes it: str (with Python's own
// encoding of names, surrogate escapes included), bytes or os.PathLike.
std::string file_name(const py::object& name, const char* argument) {
  try {
    // A Python exception raised here, an encoding failure included, is replaced by the ValueError
    // below.
    return py::bytes(py::module_::import("os").attr("fsencode")(name));
  } catch (py::error_already_set&) {
    throw py::value_error(std::string(argument) + ": a file name is needed, not " +
                          std::string(py::str(py::type::of(name).attr("__name__"))));
  }
}

}  // namespace tarvik_python
