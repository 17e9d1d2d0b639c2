// A private working directory for the fuzz targets that run the command
// line in-process: every file a generated command line names is created,
// opened and removed there, and no word can reach outside it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarvik_fuzz {

// A directory of its own under the temporary directory, made once per
// process. While a Sandbox object lives, the process works inside it; the
// object's end removes the files made there and returns to the directory
// the process came from (where libFuzzer keeps its corpus).
class Sandbox {
 public:
  Sandbox() : home_(open(".", O_RDONLY | O_DIRECTORY)) {
    if (home_ < 0 || chdir(path().c_str()) != 0) std::abort();
  }
  ~Sandbox() {
    clear();
    if (fchdir(home_) != 0) std::abort();
    close(home_);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

 private:
  static const std::string& path() {
    // Never destroyed, so that it outlives the exit handler that uses it.
    static const std::string* const made = [] {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                            "/tarvik_fuzz_XXXXXX";
      if (mkdtemp(&pattern[0]) == nullptr) std::abort();
      std::atexit(remove_directory);
      return new std::string(pattern);
    }();
    return *made;
  }
  static void clear();
  // At a normal end of the process the directory goes too.
  static void remove_directory() {
    const int home = open(".", O_RDONLY | O_DIRECTORY);
    if (chdir(path().c_str()) == 0) clear();
    if (home >= 0) {
      if (fchdir(home) != 0) return;
      close(home);
    }
    rmdir(path().c_str());
  }
  int home_;
};

// Removes every plain entry of the sandbox (the files of the last input).
inline void Sandbox::clear() {
  DIR* dir = opendir(".");
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) unlink(name.c_str());
}

inline void write_file(const std::string& name, const std::string& bytes) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

// The whole content of a file; empty when it does not exist.
inline std::string read_file(const std::string& name) {
  std::string bytes;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  std::fclose(f);
  return bytes;
}

// A console that swallows everything.
inline std::FILE* null_console() {
  static std::FILE* console = std::fopen("/dev/null", "w");
  if (console == nullptr) std::abort();
  return console;
}

}  // namespace tarvik_fuzz
