#include "files/sndfile_library.h"

#include <dlfcn.h>

namespace tarvik {

namespace {

// The library's name as the dynamic loader knows it (its soname).
#ifndef TARVIK_SNDFILE_SONAME
#define TARVIK_SNDFILE_SONAME "libsndfile.so.1"
#endif

struct Loaded {
  SndfileLibrary functions{};
  bool usable = false;
  std::string failure;
};

// The address of `name` in `handle` as a pointer of the function's type.
template <typename Function>
bool bind(void* handle, const char* name, Function& function, std::string& failure) {
  void* const address = dlsym(handle, name);
  if (address == nullptr) {
    failure = std::string(TARVIK_SNDFILE_SONAME) + ": no function " + name;
    return false;
  }
  function = reinterpret_cast<Function>(address);
  return true;
}

Loaded load() {
  Loaded loaded;
  // Never closed: readers of any thread may use it until the process ends.
  void* const handle = dlopen(TARVIK_SNDFILE_SONAME, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    loaded.failure = why != nullptr ? why : TARVIK_SNDFILE_SONAME ": cannot be loaded";
    return loaded;
  }
  SndfileLibrary& f = loaded.functions;
  std::string& failure = loaded.failure;
  loaded.usable = bind(handle, "sf_open", f.open, failure) &&
                  bind(handle, "sf_open_fd", f.open_fd, failure) &&
                  bind(handle, "sf_open_virtual", f.open_virtual, failure) &&
                  bind(handle, "sf_readf_short", f.readf_short, failure) &&
                  bind(handle, "sf_close", f.close, failure) &&
                  bind(handle, "sf_error", f.error, failure) &&
                  bind(handle, "sf_strerror", f.strerror, failure);
  return loaded;
}

const Loaded& loaded_library() {
  // Made once, then only read.
  static const Loaded loaded = load();
  return loaded;
}

}  // namespace

const SndfileLibrary* sndfile_library() {
  const Loaded& loaded = loaded_library();
  return loaded.usable ? &loaded.functions : nullptr;
}

const std::string& sndfile_library_failure() { return loaded_library().failure; }

}  // namespace tarvik
