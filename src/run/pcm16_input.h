// Block reads of headerless signed 16-bit little-endian samples.
#pragma once

#include <cstdint>

#include "run/run_settings.h"

namespace tarvik {

// Reads up to `count` samples from `source` into dst and returns the number
// of whole samples read; fewer than asked means the end of the file. A read
// that fails with an error (not a plain end of file) throws RunFailure with
// "Error reading <role> file: <name> !!\n", so that an I/O error is never
// taken for the end of the data.
int read_pcm16(const NamedFile& source, const char* role, int16_t* dst, int count);

}  // namespace tarvik
