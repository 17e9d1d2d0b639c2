// The reader of headerless PCM (signed 16-bit little-endian) from a
// regular file, a pipe or a device: a regular file is taken in large
// blocks, anything else only as many bytes as each call asks for, so that
// a pipe is never waited on for data the run does not need yet.
#pragma once

#include <memory>

#include "files/read_bytes.h"
#include "files/run_files.h"
#include "files/sample_reader.h"

namespace tarvik {

// A reader of headerless PCM on `file` from its current position. `ahead`:
// bytes already taken from the file (a pipe's look-ahead), served first;
// `ahead_ends`: they are all the file holds. The file must outlive the
// reader.
std::unique_ptr<SampleReader> make_pcm_reader(const NamedFile& file, FileRole role, Bytes ahead,
                                              bool ahead_ends);

}  // namespace tarvik
