// End-to-end runs of the built tool where the results file or the record
// file makes it wait (a FIFO without a reader, a lock held by another
// process) and where the writer is killed in the middle of its append.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using tarvik_test::audio_bytes;
using tarvik_test::FifoFeed;
using tarvik_test::read_file;
using tarvik_test::ScratchDir;
using tarvik_test::write_bytes;
using tarvik_test::write_pcm16;

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// A run of the binary in the background, its standard output thrown away.
class Child {
 public:
  explicit Child(const Args& args) : process_(args, quiet()) {}
  bool wait_for_err(const std::string& text, double seconds) {
    return process_.wait_for_err(text, seconds);
  }
  // Waits for the end of the run; its exit status, -1 when killed.
  int wait() {
    run_ = process_.finish();
    return run_.status;
  }
  // Standard error, once the run has ended.
  const std::string& err() const { return run_.err; }
  int pid() const { return process_.pid(); }

 private:
  static tarvik_test::RunConditions quiet() {
    tarvik_test::RunConditions c;
    c.stdout_file = "/dev/null";
    return c;
  }
  tarvik_test::BinaryProcess process_;
  tarvik_test::BinaryRun run_;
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
  const Case cases[] = {{"-t", true},      {"--json", true},  {"--frames", true},
                        {"-t", false},     {"--json", false}, {"--frames", false}};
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
      args.insert(args.end(), {"-t", dir.file("results.txt"), c.option, fifo});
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
      } else if (std::string(c.option) == "--frames") {
        EXPECT_EQ(got.rfind("frame,start_s,measured,active,", 0), 0u) << got;
        EXPECT_EQ(read_file(dir.file("results.txt")), line);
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
    ASSERT_TRUE(run.wait_for_err(note, 20));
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

// ---------------------------------------------------------------------------
// A writer killed while it appends

const std::string kSeparator = "\n" + std::string(110, '-') + "\n\n";

// The band lines of identical signals at 8000 Hz in band set 1: ratio 1
// (10 log10(1.00001) dB) in band 0 and in band 1, which reaches Fs/2.
const std::string kIdenticalBands8k =
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) = +0.000043 dB (  +0.00%)\n"
    "Ener Ratio (Out/In) for critical band  1 ( 3750 Hz -  4000 Hz) = +0.000043 dB (  +0.00%)\n";

// The words of run `id`: a band report with a JSON record, and fifteen -w
// words of 120,000 characters (read as 50) that make an echo of 1.8 MB.
// The run's number is in the first of them, at a fixed width.
Args kill_run_args(const ScratchDir& dir, int id) {
  Args args = {"-i", dir.file("ref.pcm"), "-o", dir.file("eval.pcm"),
               "-t", dir.file("results.txt"), "--json", dir.file("runs.jsonl"),
               "-r", "8000", "--quiet"};
  char tag[16];
  std::snprintf(tag, sizeof tag, "50run%06d", id);
  for (int i = 0; i < 15; ++i) {
    args.push_back("-w");
    args.push_back((i == 0 ? std::string(tag) : "50") + std::string(120000, 'x'));
  }
  return args;
}

std::string tag_of(int id) {
  char tag[16];
  std::snprintf(tag, sizeof tag, "50run%06d", id);
  return tag;
}

std::string kill_run_report(const Args& args) {
  std::string line = tarvik_test::binary_path() + " ";
  for (const std::string& a : args) line += a + " ";
  return line + "\n" + "For all Frames\n" + kIdenticalBands8k + kSeparator;
}

// The run number in a report or record: the digits after the tag's
// "50run", or -1.
int id_in(const std::string& text) {
  const size_t at = text.find("50run");
  if (at == std::string::npos || at + 11 > text.size()) return -1;
  return std::atoi(text.substr(at + 5, 6).c_str());
}

// Runs with a 1.8 MB echo, each ended by SIGKILL, SIGUSR1 or SIGALRM at a
// random moment of its run (most of them near its end, where the append
// is), then a normal run. Every report in the results file and every line
// of the record file must be one run's whole report or record, none glued
// to another's fragment; each run has both or neither; every run that
// exited 0 has both.
TEST(RunReliability, KilledWritersLeaveEveryReportAndRecordWholeInBothFiles) {
  ScratchDir dir;
  const std::vector<int16_t> signal = noise(2 * 160);
  write_pcm16(dir.file("ref.pcm"), signal);
  write_pcm16(dir.file("eval.pcm"), signal);

  // The first run: its record is the pattern of every other. Three more
  // normal runs give the time scale of the kill moments (the shortest).
  double run_seconds = 1e9;
  for (int id = 0; id < 4; ++id) {
    const Clock::time_point start = Clock::now();
    Child run(kill_run_args(dir, id));
    ASSERT_EQ(run.wait(), 0) << run.err();
    if (id > 0) {
      run_seconds =
          std::min(run_seconds, std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  const std::string all_four = read_file(dir.file("runs.jsonl"));
  const std::string first_record = all_four.substr(0, all_four.find('\n') + 1);
  ASSERT_EQ(std::count(all_four.begin(), all_four.end(), '\n'), 4);

  constexpr int kKills = 45;
  const int signals[] = {SIGKILL, SIGUSR1, SIGALRM};
  std::mt19937 random(20261223);
  std::uniform_real_distribution<double> moment(0.1, 1.1);
  std::set<int> exited_zero = {0, 1, 2, 3};
  int killed = 0;
  for (int id = 4; id <= kKills + 4; ++id) {
    Child run(kill_run_args(dir, id));
    if (id < kKills + 4) {
      std::this_thread::sleep_for(std::chrono::duration<double>(moment(random) * run_seconds));
      kill(run.pid(), signals[id % 3]);
    }
    const int status = run.wait();
    if (status == 0) exited_zero.insert(id);
    if (status == -1) ++killed;
    if (id == kKills + 4) {
      ASSERT_EQ(status, 0) << "the normal run after the kills: " << run.err();
    }
  }
  std::printf("[          ] %d of %d runs killed (a run takes %.3f s)\n", killed, kKills,
              run_seconds);

  std::set<int> with_report;
  const std::string results = read_file(dir.file("results.txt"));
  size_t at = 0;
  while (at < results.size()) {
    const size_t end = results.find(kSeparator, at);
    const std::string piece = results.substr(
        at, end == std::string::npos ? std::string::npos : end + kSeparator.size() - at);
    const int id = id_in(piece);
    EXPECT_TRUE(id >= 0 && piece == kill_run_report(kill_run_args(dir, id)))
        << "a torn or glued report at byte " << at << ": " << piece.substr(0, 100) << "...";
    EXPECT_TRUE(with_report.insert(id).second) << "run " << id << " reported twice";
    if (end == std::string::npos) break;
    at = end + kSeparator.size();
  }

  std::set<int> with_record;
  const std::string records = read_file(dir.file("runs.jsonl"));
  const std::string first_tag = tag_of(0);
  at = 0;
  while (at < records.size()) {
    const size_t end = records.find('\n', at);
    const std::string line =
        records.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    const int id = id_in(line);
    std::string expected = first_record;
    if (id >= 0) expected.replace(expected.find(first_tag), first_tag.size(), tag_of(id));
    EXPECT_TRUE(id >= 0 && line == expected)
        << "a torn or glued record at byte " << at << ": " << line.substr(0, 100) << "...";
    EXPECT_TRUE(with_record.insert(id).second) << "run " << id << " recorded twice";
    if (end == std::string::npos) break;
    at = end + 1;
  }

  EXPECT_EQ(with_report, with_record) << "a report without its record, or the reverse";
  for (int id : exited_zero) {
    EXPECT_EQ(with_report.count(id), 1u) << "run " << id << " exited 0 without its report";
  }
  EXPECT_FALSE(tarvik_test::file_exists(dir.file("results.txt-journal")));
  EXPECT_FALSE(tarvik_test::file_exists(dir.file("runs.jsonl-journal")));
}

// The journal format, written out here as a killed writer leaves it: the
// header names the files by device and inode, with its checksum (64-bit
// FNV-1a, 16 hex digits); the body gives the append's number, notes each
// file's size before and after the append and the text appended, with its
// own checksum.
std::string fnv_line(const char* word, const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char line[48];
  std::snprintf(line, sizeof line, "%s %016llx\n", word, static_cast<unsigned long long>(h));
  return line;
}

std::string journal_header(const struct stat& file) {
  const std::string lines = "tarvik journal 2\nfile " + std::to_string(file.st_dev) + " " +
                            std::to_string(file.st_ino) + "\n";
  return lines + fnv_line("head", lines);
}

std::string journal_body(long before, const std::string& text) {
  const std::string body = "append 00c0ffee00c0ffee\nsize " + std::to_string(before) + " " +
                           std::to_string(before + static_cast<long>(text.size())) + "\n" + text;
  return body + fnv_line("sum", body);
}

// What a killed writer leaves behind: its fragment at the end of the file
// and the journal of its append. The next run puts the file back, says so,
// and appends its own line. A journal with no pending append (committed,
// or cut short while it was written) is removed without touching the file.
// A journal that is stale (the file's end is not the fragment of the append
// it notes) or that is not this file's own is left as it is, nothing is
// truncated, and the run is refused with the reason.
TEST(RunReliability, NextWriterRemovesAKilledWritersFragmentAndOnlyThat) {
  const std::string fragment = "./tarvik -i a.pcm -o b.pcm -t results.txt -r 800";
  const std::string whole_text = fragment + "0 -m\n117.20,\t0.000000,\t0.000000";
  enum Outcome { kRemoved, kUntouched, kStale, kForeign };
  struct Case {
    const char* name;
    int journal;
    Outcome outcome;
  };
  const Case cases[] = {
      {"the journal of the append that left the fragment", 0, kRemoved},
      {"a committed journal (its header only)", 1, kUntouched},
      {"a journal cut short while written", 2, kUntouched},
      {"an append that wrote other bytes", 3, kStale},
      {"an append that ended before the file's end", 4, kStale},
      {"another file's journal", 5, kForeign},
      {"an empty file", 6, kForeign},
      {"a journal of the earlier format", 7, kForeign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string ref = dir.file("ref.pcm");
    const std::string results = dir.file("results.txt");
    write_pcm16(ref, noise(320));
    const std::string line = plain_line(dir, ref);
    ASSERT_FALSE(line.empty());
    write_bytes(results, "earlier\n" + fragment);
    struct stat info;
    struct stat other;
    ASSERT_EQ(stat(results.c_str(), &info), 0);
    ASSERT_EQ(stat(ref.c_str(), &other), 0);
    const std::string header = journal_header(info);
    const std::string body = journal_body(8, whole_text);
    const std::string journals[] = {
        header + body,
        header,
        header + body.substr(0, body.size() - 10),
        header + journal_body(8, "./tarvik -i a.pcm -o c.pcm -t results.txt -r 8000 -m\n"),
        header + journal_body(8, fragment.substr(0, 20)),
        journal_header(other) + journal_body(8, whole_text),
        "",
        "tarvik journal 1\n" + std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) +
            " 8\nend\n",
    };
    const std::string journal = results + "-journal";
    write_bytes(journal, journals[c.journal]);

    Child run({"-i", ref, "-o", ref, "-t", results, "-r", "8000", "-m", "--quiet"});
    const int status = run.wait();
    const std::string removed = "tarvik: results text file " + results + ": removed the last " +
                                std::to_string(fragment.size()) +
                                " bytes, left by a run that ended while appending to it (the "
                                "file is back at 8 bytes)\n";
    const std::string stale = "tarvik: results text file " + results + ": its journal " +
                              journal + " is stale (it notes an append from byte 8 to ";
    const std::string foreign = "tarvik: results text file " + results + ": " + journal +
                                ", where its journal goes, is not a journal of this file; it is "
                                "left as it is: rename it, or name another file\n";
    switch (c.outcome) {
      case kRemoved:
      case kUntouched:
        EXPECT_EQ(status, 0) << run.err();
        EXPECT_EQ(run.err().find(removed) != std::string::npos, c.outcome == kRemoved)
            << run.err();
        EXPECT_EQ(read_file(results),
                  (c.outcome == kRemoved ? "earlier\n" : "earlier\n" + fragment) + line);
        EXPECT_FALSE(tarvik_test::file_exists(journal));
        break;
      case kStale:
      case kForeign:
        EXPECT_EQ(status, 1);
        EXPECT_NE(run.err().find(c.outcome == kStale ? stale : foreign), std::string::npos)
            << run.err();
        EXPECT_EQ(read_file(results), "earlier\n" + fragment);
        EXPECT_EQ(read_file(journal), journals[c.journal]);
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Damaged audio

// A FLAC file of `count` samples of noise at 8000 Hz, in blocks of 4096.
std::string flac_bytes(const ScratchDir& dir, size_t count) {
  return tarvik_test::audio_bytes(dir, SF_FORMAT_FLAC, noise(count));
}

// The offset of the FLAC frame header that follows `after` (the sync
// code 0xFFF8 of fixed-blocksize frames).
size_t next_frame(const std::string& flac, size_t after) {
  for (size_t i = after + 1; i + 1 < flac.size(); ++i) {
    if (static_cast<unsigned char>(flac[i]) == 0xFF &&
        static_cast<unsigned char>(flac[i + 1]) == 0xF8) {
      return i;
    }
  }
  return std::string::npos;
}

// A container cut short, or damaged inside a frame, is a read error of the
// input with the reason on standard error, also where the run ends before
// the damage (the rest is decoded for the input's length); nothing is
// written. The record of an intact one gives the samples read.
TEST(RunReliability, DamagedAudioIsAReadErrorWithItsReason) {
  ScratchDir dir;
  const std::string flac = flac_bytes(dir, 8000);
  ASSERT_FALSE(flac.empty());
  const size_t first = next_frame(flac, flac.find("fLaC") + 42);
  const size_t second = next_frame(flac, first + 16);
  ASSERT_NE(second, std::string::npos);
  std::string damaged = flac;
  for (size_t i = second + 24; i < second + 400; ++i) damaged[i] = '\x55';
  struct Case {
    const char* name;
    std::string bytes;
    size_t eval_samples;
    std::string note;  // the line on standard error after the file name
  };
  const Case cases[] = {
      {"cut at its second frame", flac.substr(0, second), 8000,
       " holds 4,096 of the 8,000 samples its header announces\n"},
      {"cut at its second frame, run ends before", flac.substr(0, second), 2000,
       " holds 4,096 of the 8,000 samples its header announces\n"},
      {"damaged inside its second frame", damaged, 8000,
       ": the decoder failed after 4,096 samples: flac decoder lost sync\n"},
      {"intact", flac, 8000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ref = dir.file("ref.flac");
    const std::string eval = dir.file("eval.pcm");
    const std::string results = dir.file("results.txt");
    const std::string record = dir.file("runs.jsonl");
    write_bytes(ref, c.bytes);
    write_pcm16(eval, noise(c.eval_samples));
    write_bytes(results, "earlier\n");
    write_bytes(record, "");
    Child run({"-i", ref, "-o", eval, "-t", results, "--json", record, "-r", "8000", "-m",
               "--quiet"});
    const int status = run.wait();
    if (c.note.empty()) {
      EXPECT_EQ(status, 0) << run.err();
      EXPECT_NE(read_file(record).find("\"reference\":{\"name\":\"" + ref +
                                       "\",\"bytes\":" + std::to_string(flac.size()) +
                                       ",\"format\":\"flac\",\"samples\":8000}"),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(run.err().find("tarvik: reference input file " + ref + c.note), 0u) << run.err();
    EXPECT_EQ(std::count(run.err().begin(), run.err().end(), '\n'), 1) << run.err();
    EXPECT_EQ(read_file(results), "earlier\n");
    EXPECT_EQ(read_file(record), "");
  }
}

// ---------------------------------------------------------------------------
// Audio files through a pipe

// WAV, RF64, AIFF and AU through a pipe are decoded as they arrive and give
// what the file gives, record included (also with the sizes a writer into a
// pipe leaves in the header, which the pipe's end overrules); a FLAC file
// is held in memory up to --pipe-memory and refused beyond it.
TEST(RunReliability, AudioThroughAPipeGivesWhatTheFileGives) {
  signal(SIGPIPE, SIG_IGN);
  ScratchDir dir;
  const std::vector<int16_t> samples = noise(3 * 8000);
  write_pcm16(dir.file("eval.pcm"), noise(3 * 8000));
  struct Case {
    const char* name;
    int format;
    bool placeholder_sizes;  // the RIFF and data sizes set to 0x7ffff000
  };
  const Case cases[] = {
      {"WAV", SF_FORMAT_WAV, false},   {"WAV, sizes unknown", SF_FORMAT_WAV, true},
      {"RF64", SF_FORMAT_RF64, false}, {"AIFF", SF_FORMAT_AIFF, false},
      {"AU", SF_FORMAT_AU, false},     {"FLAC", SF_FORMAT_FLAC, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = audio_bytes(dir, c.format, samples);
    ASSERT_FALSE(bytes.empty());
    if (c.placeholder_sizes) {
      const size_t data = bytes.find("data");
      ASSERT_NE(data, std::string::npos);
      bytes.replace(4, 4, std::string("\x00\xf0\xff\x7f", 4));
      bytes.replace(data + 4, 4, std::string("\x00\xf0\xff\x7f", 4));
    }
    write_bytes(dir.file("ref.audio"), bytes);
    const std::string fifo = dir.file("ref.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto run = [&](const std::string& ref, const std::string& results, const Args& more) {
      Args args = {"-i", ref, "-o", dir.file("eval.pcm"), "-t", dir.file(results), "--json",
                   dir.file(results + ".jsonl"), "-r", "8000", "-m", "--quiet"};
      args.insert(args.end(), more.begin(), more.end());
      return tarvik_test::run_binary(args);
    };
    const tarvik_test::BinaryRun from_file = run(dir.file("ref.audio"), "file.txt", {});
    ASSERT_EQ(from_file.status, 0) << from_file.out;
    tarvik_test::BinaryRun from_pipe;
    {
      const FifoFeed feed(fifo, bytes);
      from_pipe = run(fifo, "pipe.txt", {});
    }
    EXPECT_EQ(from_pipe.status, 0) << from_pipe.out;
    EXPECT_EQ(read_file(dir.file("pipe.txt")), read_file(dir.file("file.txt")));
    const std::string record = read_file(dir.file("pipe.txt.jsonl"));
    EXPECT_NE(record.find("\"bytes\":null,\"format\":\""), std::string::npos);
    EXPECT_NE(record.find("\"samples\":24000},\"evaluated\""), std::string::npos) << record;
    if (c.format == SF_FORMAT_FLAC) {
      // Held whole in memory: 48 kB do not fit in a bound of 1 MiB less
      // than themselves, so a larger file stands in for it.
      const std::string big = audio_bytes(dir, c.format, noise(8000 * 200));
      ASSERT_GT(big.size(), size_t{1} << 20);
      tarvik_test::BinaryRun refused;
      {
        const FifoFeed feed(fifo, big);
        refused = run(fifo, "refused.txt", {"--pipe-memory", "1"});
      }
      EXPECT_EQ(refused.status, 1);
      EXPECT_NE(refused.out.find("Unusable reference input file: " + fifo +
                                 ": FLAC audio through a pipe is held whole in memory to be "
                                 "decoded, and it holds more than 1 MiB (give it as a file, or "
                                 "raise the bound with --pipe-memory MIB)\n"),
                std::string::npos)
          << refused.out;
      EXPECT_EQ(read_file(dir.file("refused.txt")), "");
    }
    unlink(fifo.c_str());
  }
}

// A WAV through a pipe that never ends (a header with placeholder sizes,
// then silence for as long as it is read) ends the run when the other
// input ends; it is read on for the length check no further than an hour
// beyond, and its record's length is null (not known).
TEST(RunReliability, AnEndlessPipedWavEndsWithTheOtherInput) {
  signal(SIGPIPE, SIG_IGN);
  ScratchDir dir;
  write_pcm16(dir.file("eval.pcm"), noise(8000));
  std::string header = audio_bytes(dir, SF_FORMAT_WAV, noise(160)).substr(0, 44);
  ASSERT_EQ(header.substr(36, 4), "data");
  header.replace(4, 4, std::string("\x00\xf0\xff\x7f", 4));
  header.replace(40, 4, std::string("\x00\xf0\xff\x7f", 4));
  const std::string fifo = dir.file("ref.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string silence(65536, '\0');
    bool open_end = write(fd, header.data(), header.size()) == 44;
    while (open_end) open_end = write(fd, silence.data(), silence.size()) > 0;
    close(fd);
  });
  const tarvik_test::BinaryRun run = tarvik_test::run_binary(
      {"-i", fifo, "-o", dir.file("eval.pcm"), "-t", dir.file("r.txt"), "--json",
       dir.file("r.jsonl"), "-r", "8000", "-m", "--quiet"});
  writer.join();
  EXPECT_EQ(run.status, 0) << run.out;
  // An hour at 8000 Hz beyond the 8000 samples of -o, in whole blocks of
  // the decoder.
  const std::string said = "-i " + fifo + " holds at least ";
  const size_t at = run.err.find(said);
  ASSERT_NE(at, std::string::npos) << run.err;
  const long long read_on = std::atoll(run.err.c_str() + at + said.size());
  EXPECT_GE(read_on, 8000 + 3600LL * 8000);
  EXPECT_LT(read_on, 8000 + 3600LL * 8000 + 65536);
  EXPECT_NE(read_file(dir.file("r.jsonl")).find("\"format\":\"wav\",\"samples\":null}"),
            std::string::npos);
}

// The bound's word: a whole number of MiB from 1 to 2^20.
TEST(RunReliability, PipeMemoryBoundIsAWholeNumberOfMiB) {
  ScratchDir dir;
  write_pcm16(dir.file("ref.pcm"), noise(320));
  for (const char* word : {"0", "-5", "12x", "", "1048577"}) {
    SCOPED_TRACE(word);
    const tarvik_test::BinaryRun run = tarvik_test::run_binary(
        {"-i", dir.file("ref.pcm"), "-o", dir.file("ref.pcm"), "-t", dir.file("r.txt"), "-r",
         "8000", "--pipe-memory", word});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(std::string("Invalid pipe memory bound: --pipe-memory ") + word +
                           " (a whole number of MiB, 1 to 1048576)\n"),
              std::string::npos)
        << run.out;
  }
  for (const char* word : {"1", "1048576"}) {
    const tarvik_test::BinaryRun run = tarvik_test::run_binary(
        {"-i", dir.file("ref.pcm"), "-o", dir.file("ref.pcm"), "-t", dir.file("r.txt"), "-r",
         "8000", "--pipe-memory", word});
    EXPECT_EQ(run.status, 0) << word;
  }
}

}  // namespace
