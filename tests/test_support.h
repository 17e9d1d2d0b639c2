// Helpers shared by the tests: scratch files, 16-bit sample files, and runs
// of the built binary with their console output and exit status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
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

// Samples as headerless signed 16-bit little-endian bytes.
std::string pcm16_bytes(const std::vector<int16_t>& samples);
// Writes samples as headerless signed 16-bit little-endian values.
void write_pcm16(const std::string& path, const std::vector<int16_t>& samples);
// The bytes of a mono 16-bit audio file of `samples` at `rate` Hz in the
// libsndfile container `format` (SF_FORMAT_WAV, SF_FORMAT_FLAC, ...), made
// in `dir`; empty when libsndfile cannot write it.
std::string audio_bytes(const ScratchDir& dir, int format, const std::vector<int16_t>& samples,
                        int rate = 8000);

// Writes `bytes` into the FIFO `fifo` on a thread of its own, from the
// moment a reader opens it; the destructor waits for the writing to end. A
// reader that stops early ends the writing (SIGPIPE must be ignored).
class FifoFeed {
 public:
  FifoFeed(const std::string& fifo, std::string bytes);
  ~FifoFeed();
  FifoFeed(const FifoFeed&) = delete;
  FifoFeed& operator=(const FifoFeed&) = delete;

 private:
  std::thread thread_;
};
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

// How a run of the built binary is set up. The child always gets no
// standard input, SIGPIPE with its default action, and an alarm that ends it
// after 120 s, so that a run that never ends fails its test instead of
// hanging the suite.
struct RunConditions {
  // The child's current directory (empty: the test's own).
  std::string cwd;
  // RLIMIT_FSIZE of the child, in bytes (0: unchanged).
  uint64_t file_size_limit = 0;
  // SIGXFSZ handed to the child ignored, else with its default action.
  bool ignore_sigxfsz = false;
  // Standard output goes to this file, opened for writing (empty: a pipe
  // read into BinaryRun::out).
  std::string stdout_file;
  // With a piped standard output: stop reading and close the pipe after
  // this many bytes, as `| head -c N` does (-1: read everything).
  long stdout_bytes = -1;
};

struct BinaryRun {
  std::string out;  // what the tool printed on standard output (when piped)
  std::string err;  // what the tool printed on standard error
  int status = -1;  // exit status; -1 if it did not exit normally (killed after 120 s)
};

// A run of the built tarvik binary with `args` (argv[1..]), started by the
// constructor. finish() reads its output until both streams close and waits
// for it; a process not finished when the object goes is killed.
class BinaryProcess {
 public:
  explicit BinaryProcess(const std::vector<std::string>& args,
                         const RunConditions& conditions = {});
  ~BinaryProcess();
  BinaryProcess(BinaryProcess&& other) noexcept;
  BinaryProcess(const BinaryProcess&) = delete;
  BinaryProcess& operator=(const BinaryProcess&) = delete;
  BinaryProcess& operator=(BinaryProcess&&) = delete;

  BinaryRun finish();
  // Reads standard error while the child runs, until it holds `text` or
  // `seconds` have passed (false then); finish() gives all of it again.
  bool wait_for_err(const std::string& text, double seconds);
  // The child's process id, for a test that signals it.
  int pid() const { return pid_; }

 private:
  std::string err_;  // standard error read by wait_for_err
  int pid_ = -1;
  int out_fd_ = -1;  // -1 when standard output goes to a file
  int err_fd_ = -1;
  long stdout_bytes_ = -1;
};

// Starts the binary and finishes it.
BinaryRun run_binary(const std::vector<std::string>& args, const RunConditions& conditions = {});

// The path of the built binary.
std::string binary_path();

// FNV-1a over the bytes of the values' bit patterns, little-endian: a
// literal fingerprint of a whole array of single-precision results.
uint64_t bit_hash(const float* values, size_t count);

}  // namespace tarvik_test
