// The module's inputs converted for the library: 1-D int16 buffers, held
// or copied, and file names as the operating system takes them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvik_python {

namespace py = pybind11;

// One input: 1-D int16 values, contiguous in native byte order. The values
// are the caller's own memory, held through its buffer view for as long as
// this object lives, or a copy when the buffer is strided or byte-swapped.
// Built and destroyed with the GIL held; data() may be read without it.
// Anything but 1-D int16 values is refused with ValueError, never
// converted: a float signal has no one 16-bit form.
class Int16Input {
 public:
  Int16Input(const py::object& object, const char* name);

  const int16_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  py::buffer_info info_;
  std::vector<int16_t> copy_;
  const int16_t* data_ = nullptr;
  size_t size_ = 0;
};

// An input, or nothing for None.
std::optional<Int16Input> optional_input(const py::object& object, const char* name);

// A file name as the operating system takes it: str (with Python's own
// encoding of names, surrogate escapes included), bytes or os.PathLike.
std::string file_name(const py::object& name, const char* argument);

}  // namespace tarvik_python
