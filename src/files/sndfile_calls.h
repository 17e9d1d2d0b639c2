// libsndfile, mapped the first time an audio file is opened. A run on
// headerless PCM never loads the library and the codecs it pulls in, which
// is about a millisecond of the start of every short run.
#pragma once

#include <sndfile.h>

#include <string>

namespace tarvik {

// The library's calls that reading audio files makes.
struct SndfileCalls {
  decltype(&::sf_open) open = nullptr;
  decltype(&::sf_open_fd) open_fd = nullptr;
  decltype(&::sf_open_virtual) open_virtual = nullptr;
  decltype(&::sf_readf_short) readf_short = nullptr;
  decltype(&::sf_close) close = nullptr;
  decltype(&::sf_error) error = nullptr;
  decltype(&::sf_strerror) strerror = nullptr;
  // Empty when every call above is there; else why the library is not.
  std::string failure;
};

// Loaded once for the process, on the first call, and only read afterwards
// (from any thread).
const SndfileCalls& sndfile_calls();

}  // namespace tarvik
