#include "files/sndfile_calls.h"

#include <dlfcn.h>

#ifndef TARVIK_SNDFILE_SONAME
#define TARVIK_SNDFILE_SONAME "libsndfile.so.1"
#endif

namespace tarvik {

namespace {

// Takes the call `name` into `call`; else says which is missing.
template <typename Call>
bool take(void* library, const char* name, Call& call, std::string& failure) {
  // POSIX has dlsym return an object pointer that a function pointer is
  // made from.
  void* const symbol = dlsym(library, name);
  if (symbol == nullptr) {
    failure = std::string(TARVIK_SNDFILE_SONAME " lacks ") + name;
    return false;
  }
  call = reinterpret_cast<Call>(symbol);
  return true;
}

SndfileCalls load() {
  SndfileCalls calls;
  // Kept for the process: never closed. Its own calls are bound as they
  // are first made, as when it was linked at start (binding every one of
  // them here costs half as much again as the load).
  void* const library = dlopen(TARVIK_SNDFILE_SONAME, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    calls.failure = why != nullptr ? why : "cannot load " TARVIK_SNDFILE_SONAME;
    return calls;
  }
  // The first call missing ends the taking and is named.
  std::string& failure = calls.failure;
  (void)(take(library, "sf_open", calls.open, failure) &&
         take(library, "sf_open_fd", calls.open_fd, failure) &&
         take(library, "sf_open_virtual", calls.open_virtual, failure) &&
         take(library, "sf_readf_short", calls.readf_short, failure) &&
         take(library, "sf_close", calls.close, failure) &&
         take(library, "sf_error", calls.error, failure) &&
         take(library, "sf_strerror", calls.strerror, failure));
  return calls;
}

}  // namespace

const SndfileCalls& sndfile_calls() {
  static const SndfileCalls calls = load();
  return calls;
}

}  // namespace tarvik
