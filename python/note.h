// A note of the Python module: something it tells its caller about a
// comparison, never printed.
#pragma once

#include <string>

namespace tarvik_python {

// Something the module tells its caller about a comparison: a set-up note
// of the engine, or one about the inputs or figures. Never printed.
struct Note {
  std::string kind;
  std::string text;
};

}  // namespace tarvik_python
