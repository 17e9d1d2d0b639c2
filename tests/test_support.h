// Helpers shared by the tests: scratch files, 16-bit sample files, and runs
// of the built binary with their console output and exit status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvik_test {

// A fresh, empty directory for one test, removed with everything in it when
// the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Writes samples as headerless signed 16-bit little-endian values.
void write_pcm16(const std::string& path, const std::vector<int16_t>& samples);
// Writes raw bytes (for odd trailing bytes and the like).
void write_bytes(const std::string& path, const std::string& bytes);
// The whole content of a file; empty when it does not exist.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// A console for in-process calls: a temporary file whose whole content can
// be read back as text.
class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::FILE* get() const { return file_; }
  std::string text() const;

 private:
  std::FILE* file_;
};

struct BinaryRun {
  std::string out;  // everything the tool printed on standard output
  int status = -1;  // exit status; -1 if it did not exit normally (killed after 120 s)
};

// Runs the built tarvik binary with `args` (argv[1..]) in `cwd` (the current
// directory when empty), with no standard input.
BinaryRun run_binary(const std::vector<std::string>& args, const std::string& cwd = "");

// The path of the built binary.
std::string binary_path();

// FNV-1a over the bytes of the values' bit patterns, little-endian: a
// literal fingerprint of a whole array of single-precision results.
uint64_t bit_hash(const float* values, size_t count);

}  // namespace tarvik_test
