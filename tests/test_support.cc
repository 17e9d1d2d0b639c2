/*
 * Gives tests their files and runs the built tool as a child process. ScratchDir owns a directory,
 * the byte helpers fill and read files, and BinaryProcess forks the tool with its output on pipes.
 * Control goes from the constructor, through an optional wait_for_err(), to finish(), which drains
 * the pipes before it waits for the exit status. The object owns the process id and the read ends,
 * with -1 marking what is already given up, so the destructor can clean up after a test that
 * leaves early.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvik_test {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvik_test_XXXXXX").string();
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // A destructor must not throw, so a failed removal is dropped; the throwing form of remove_all
  // could end the whole test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string pcm16_bytes(const std::vector<int16_t>& samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    // The unsigned type gives negative samples a plain bit pattern to split: -2 is 0xFFFE and
    // yields the bytes FE, FF.
    const auto u = static_cast<uint16_t>(s);
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

void write_pcm16(const std::string& path, const std::vector<int16_t>& samples) {
  write_bytes(path, pcm16_bytes(samples));
}

std::string audio_bytes(const ScratchDir& dir, int format, const std::vector<int16_t>& samples,
                        int rate) {
  const std::string path = dir.file("made.audio");
  SF_INFO info = {};
  info.samplerate = rate;
  info.channels = 1;
  info.format = format | SF_FORMAT_PCM_16;
  SNDFILE* sound = sf_open(path.c_str(), SFM_WRITE, &info);
  if (sound == nullptr) return "";
  sf_writef_short(sound, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(sound);
  std::string bytes = read_file(path);
  std::remove(path.c_str());
  return bytes;
}

FifoFeed::FifoFeed(const std::string& fifo, std::string bytes)
    : thread_([fifo, bytes = std::move(bytes)] {
        // Blocks until a reader opens the FIFO, so without one the thread, and the destructor that
        // joins it, would wait too.
        const int fd = open(fifo.c_str(), O_WRONLY);
        size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
          const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        if (fd >= 0) close(fd);
      }) {}

FifoFeed::~FifoFeed() { thread_.join(); }

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

Console::Console() : file_(std::tmpfile()) {
  if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
}

Console::~Console() { std::fclose(file_); }

std::string Console::text() const {
  // Buffered output has to reach the file before the stream turns from writing to reading. Reading
  // on to the end leaves the position there, so later writes append.
  std::fflush(file_);
  std::rewind(file_);
  std::string out;
  int ch;
  while ((ch = std::fgetc(file_)) != EOF) out.push_back(static_cast<char>(ch));
  return out;
}

std::string binary_path() { return TARVIK_BINARY; }

BinaryProcess::BinaryProcess(const std::vector<std::string>& args, const RunConditions& c)
    : stdout_bytes_(c.stdout_bytes) {
  // Close-on-exec, so that a child started later never holds the pipes of
  // an earlier one; dup2 clears the flag on the child's own ends.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  if ((c.stdout_file.empty() && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Everything the child needs is made before the fork.
  const std::string binary = binary_path();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const rlimit limit = {static_cast<rlim_t>(c.file_size_limit),
                        static_cast<rlim_t>(c.file_size_limit)};

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (c.stdout_file.empty()) {
      dup2(out_pipe[1], STDOUT_FILENO);
    } else {
      // Opened before the change of directory, so a relative name refers to the test's own
      // directory.
      const int fd = open(c.stdout_file.c_str(), O_WRONLY);
      if (fd < 0) _exit(127);
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
    dup2(err_pipe[1], STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    // An ignored signal stays ignored across exec, so both dispositions are set here and the child
    // does not inherit the test's.
    signal(SIGXFSZ, c.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (c.file_size_limit > 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0) _exit(127);
    // The alarm survives the exec and its default action ends the process.
    alarm(120);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  pid_ = pid;
  // While the parent held a write end, its pipe would not report end of file and finish() would
  // wait forever.
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

BinaryProcess::BinaryProcess(BinaryProcess&& other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      stdout_bytes_(other.stdout_bytes_) {
  // The moved-from object must give up process and descriptors, or its destructor would kill the
  // child and close the pipes under the new owner.
  other.pid_ = -1;
  other.out_fd_ = -1;
  other.err_fd_ = -1;
}

BinaryProcess::~BinaryProcess() {
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool BinaryProcess::wait_for_err(const std::string& text, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  char buffer[4096];
  // Searches everything collected so far, so a text split over two reads is still found. The
  // remaining time is worked out anew in each pass, so steady output cannot extend the deadline.
  while (err_.find(text) == std::string::npos) {
    const long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd fd = {err_fd_, POLLIN, 0};
    if (err_fd_ < 0 || left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t got = read(err_fd_, buffer, sizeof buffer);
    if (got <= 0) return false;
    err_.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

BinaryRun BinaryProcess::finish() {
  BinaryRun run;
  run.err = std::move(err_);
  char buffer[65536];
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    // poll skips negative descriptors, so a closed stream drops out by itself. Serving both pipes
    // together keeps the child from blocking on a full one while the parent waits for the other.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const bool limited = i == 0 && stdout_bytes_ >= 0;
      size_t want = sizeof buffer;
      // With a limit of 70000 and 65536 bytes already read, at most 4464 are asked for, so the
      // output cannot pass the limit. Once it is reached the pipe is closed, and a further write
      // by the child meets SIGPIPE.
      if (limited) want = std::min(want, static_cast<size_t>(stdout_bytes_) - run.out.size());
      const ssize_t got = want > 0 ? read(fds[i].fd, buffer, want) : 0;
      if (got > 0) (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(got));
      if (got <= 0 || (limited && run.out.size() >= static_cast<size_t>(stdout_bytes_))) {
        close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
  }
  if (pid_ < 0) return run;  // finished before
  int wstatus = 0;
  waitpid(pid_, &wstatus, 0);
  pid_ = -1;
  // A process ended by a signal, the alarm included, has no exit code and is reported as -1.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

BinaryRun run_binary(const std::vector<std::string>& args, const RunConditions& conditions) {
  return BinaryProcess(args, conditions).finish();
}

uint64_t bit_hash(const float* values, size_t count) {
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits;
    // Copying the bits reads the value without breaking aliasing rules, and makes 0.0 and -0.0
    // count as different.
    std::memcpy(&bits, &values[i], sizeof bits);
    for (int b = 0; b < 4; ++b) {
      h ^= (bits >> (8 * b)) & 0xffu;
      h *= 0x100000001b3u;
    }
  }
  return h;
}

}  // namespace tarvik_test
