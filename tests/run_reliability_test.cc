// End-to-end runs of the built tool where the results file or the record
// file makes it wait: a FIFO without a reader, a lock held by another
// process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using tarvik_test::read_file;
using tarvik_test::ScratchDir;
using tarvik_test::write_bytes;
using tarvik_test::write_pcm16;

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// A run of the binary in the background: standard output goes to
// /dev/null, standard error is kept for reading while the run goes on.
class Child {
 public:
  explicit Child(const Args& args) {
    int err_pipe[2];
    if (pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    const std::string binary = tarvik_test::binary_path();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      close(err_pipe[0]);
      close(err_pipe[1]);
      alarm(120);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(err_pipe[1]);
    err_fd_ = err_pipe[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard error until it holds `text` or `seconds` have passed.
  bool wait_for_err(const std::string& text, double seconds) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (err_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !read_err(static_cast<int>(left))) return false;
    }
    return true;
  }

  // Waits for the end of the run; its exit status, -1 when killed.
  int wait() {
    while (read_err(-1)) {
    }
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

  const std::string& err() const { return err_; }

 private:
  // One read of standard error; false at its end or on a timeout.
  bool read_err(int timeout_ms) {
    pollfd p = {err_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(err_fd_, buffer, sizeof buffer);
    if (got <= 0) return false;
    err_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

// The condensed line of a run on `ref` against itself, appended to a plain
// file: what every other way of writing the line must give.
std::string plain_line(const ScratchDir& dir, const std::string& ref) {
  const std::string plain = dir.file("plain.txt");
  const tarvik_test::BinaryRun run =
      tarvik_test::run_binary({"-i", ref, "-o", ref, "-t", plain, "-r", "8000", "-m"});
  if (run.status != 0) return "";
  return read_file(plain);
}

std::vector<int16_t> noise(size_t count) {
  std::vector<int16_t> s(count);
  uint32_t seed = 5;
  for (int16_t& v : s) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int32_t>(seed >> 20) - 2048);
  }
  return s;
}

// ---------------------------------------------------------------------------
// A FIFO as the results file or the record file

// Written with a bounded wait: a FIFO that has a reader gets the report as
// before; one that has none within five seconds is refused, where the run
// once blocked for ever.
TEST(RunReliability, FifoOutputIsWrittenWhenReadAndRefusedWithoutReader) {
  struct Case {
    const char* option;
    bool reader;
  };
  const Case cases[] = {{"-t", true}, {"--json", true}, {"-t", false}, {"--json", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + (c.reader ? " with a reader" : " without a reader"));
    ScratchDir dir;
    const std::string ref = dir.file("ref.pcm");
    const std::string fifo = dir.file("out.fifo");
    write_pcm16(ref, noise(320));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Args args = {"-i", ref, "-o", ref, "-r", "8000", "-m", "--quiet"};
    if (std::string(c.option) == "-t") {
      args.insert(args.end(), {"-t", fifo});
    } else {
      args.insert(args.end(), {"-t", dir.file("results.txt"), "--json", fifo});
    }
    const std::string line = plain_line(dir, ref);
    ASSERT_FALSE(line.empty());
    std::string got;
    std::thread reader;
    if (c.reader) {
      reader = std::thread([&] { got = read_file(fifo); });
    }
    const Clock::time_point start = Clock::now();
    Child run(args);
    const int status = run.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (c.reader) {
      reader.join();
      EXPECT_EQ(status, 0);
      if (std::string(c.option) == "-t") {
        EXPECT_EQ(got, line);
      } else {
        EXPECT_EQ(got.rfind("{\"tool\":\"tarvik\",", 0), 0u) << got;
        EXPECT_EQ(got.back(), '\n');
      }
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_GE(seconds, 4.5);
      EXPECT_NE(run.err().find("tarvik: " + std::string(c.option) + " " + fifo +
                               " is a FIFO that no process opened for reading within 5 s; "
                               "start its reader first\n"),
                std::string::npos)
          << run.err();
      EXPECT_EQ(read_file(dir.file("results.txt")), "");
    }
  }
}

// ---------------------------------------------------------------------------
// A lock held by another process

// The run waits behind the holder, says so once on standard error after a
// few seconds, and appends its report when the lock is released.
TEST(RunReliability, WaitForAnotherHoldersLockIsSaidOnStandardError) {
  struct Case {
    const char* held;  // the file whose lock the test holds
    const char* note;
  };
  const Case cases[] = {
      {"results.txt", "results text file"},
      {"runs.jsonl", "JSON record file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    ScratchDir dir;
    const std::string ref = dir.file("ref.pcm");
    const std::string results = dir.file("results.txt");
    const std::string record = dir.file("runs.jsonl");
    write_pcm16(ref, noise(320));
    write_bytes(results, "earlier\n");
    const std::string line = plain_line(dir, ref);
    ASSERT_FALSE(line.empty());
    const int held = open(dir.file(c.held).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    Child run({"-i", ref, "-o", ref, "-t", results, "--json", record, "-r", "8000", "-m",
               "--quiet"});
    const std::string note = "tarvik: waiting for the lock on the " + std::string(c.note) + " " +
                             dir.file(c.held) +
                             ": another process holds it (another run appending to the file?)\n";
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(run.wait_for_err(note, 20)) << run.err();
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 1.5);
    // Still waiting: nothing is written while the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(results), "earlier\n");
    EXPECT_EQ(read_file(record), "");
    close(held);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(read_file(results), "earlier\n" + line);
    EXPECT_EQ(read_file(record).rfind("{\"tool\":\"tarvik\",", 0), 0u);
    // The note comes once, however long the wait.
    EXPECT_EQ(run.err().find(note), run.err().rfind(note));
  }
}

}  // namespace
