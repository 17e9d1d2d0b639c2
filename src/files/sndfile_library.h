// libsndfile, loaded the first time an audio file is to be opened rather
// than when the program starts: the library and the codec libraries it
// draws in take several times the start-up of the whole program to load
// and bind, and a run on headerless PCM never calls it.
#pragma once

#include <sndfile.h>

#include <string>

namespace tarvik {

// The library's functions that the readers call, with libsndfile's own
// signatures.
struct SndfileLibrary {
  SNDFILE* (*open)(const char* path, int mode, SF_INFO* info);
  SNDFILE* (*open_fd)(int fd, int mode, SF_INFO* info, int close_desc);
  SNDFILE* (*open_virtual)(SF_VIRTUAL_IO* io, int mode, SF_INFO* info, void* user);
  sf_count_t (*readf_short)(SNDFILE* sound, short* ptr, sf_count_t frames);
  int (*close)(SNDFILE* sound);
  int (*error)(SNDFILE* sound);
  const char* (*strerror)(SNDFILE* sound);
};

// The library, loaded once per process by the first thread that asks (the
// others wait for it); null when it cannot be loaded, and then
// sndfile_library_failure() says why ("libsndfile.so.1: cannot open shared
// object file: ...").
const SndfileLibrary* sndfile_library();
const std::string& sndfile_library_failure();

}  // namespace tarvik
