// End-to-end runs of the built tool under hostile conditions: runs
// appending to one results file at the same moment, an append beyond the
// file size limit, control characters in the command line, a console that
// goes away, streamed inputs, and runs whose figures are not measurements
// (the warnings on standard error).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "run/run_warnings.h"
#include "test_support.h"

namespace {

using tarvik_test::BinaryProcess;
using tarvik_test::BinaryRun;
using tarvik_test::read_file;
using tarvik_test::run_binary;
using tarvik_test::RunConditions;
using tarvik_test::ScratchDir;
using tarvik_test::write_bytes;
using tarvik_test::write_pcm16;

using Samples = std::vector<int16_t>;
using Args = std::vector<std::string>;

// Noise from a small generator, the same for every call with one seed.
Samples noise(size_t count, uint32_t seed = 1) {
  Samples s(count);
  for (int16_t& v : s) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int32_t>(seed >> 20) - 2048);
  }
  return s;
}

// The band lines of identical signals at 8000 Hz in band set 1: ratio 1
// (10 log10(1.00001) dB) in band 0 and in band 1, which reaches Fs/2.
const std::string kIdenticalBands8k =
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) = +0.000043 dB (  +0.00%)\n"
    "Ener Ratio (Out/In) for critical band  1 ( 3750 Hz -  4000 Hz) = +0.000043 dB (  +0.00%)\n";
const std::string kSeparator = "\n" + std::string(110, '-') + "\n\n";

std::string echo_line(const Args& args) {
  std::string line = tarvik_test::binary_path() + " ";
  for (const std::string& a : args) line += a + " ";
  return line + "\n";
}

std::string identical_band_report_8k(const Args& args) {
  return echo_line(args) + "For all Frames\n" + kIdenticalBands8k + kSeparator;
}

// ---------------------------------------------------------------------------
// One append per report, under a lock

// 30 runs whose reference inputs come from FIFOs that are closed at the
// same moment, so that all 30 reach their append together. Each report is
// longer than 8 KiB (a long -w word is echoed); the file must hold exactly
// 30 whole reports.
TEST(RunHardening, ConcurrentAppendsKeepEveryReportWhole) {
  constexpr int kRuns = 30;
  ScratchDir dir;
  const std::string eval = dir.file("eval.pcm");
  const std::string results = dir.file("results.txt");
  const Samples signal = noise(3 * 160);
  write_pcm16(eval, signal);
  const std::string bytes = tarvik_test::pcm16_bytes(signal);
  const std::string long_word = "50" + std::string(9000, 'x');

  std::vector<Args> runs;
  std::vector<BinaryProcess> processes;
  RunConditions quiet;
  quiet.stdout_file = "/dev/null";
  for (int i = 0; i < kRuns; ++i) {
    const std::string fifo = dir.file("ref" + std::to_string(10 + i) + ".fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    runs.push_back({"-i", fifo, "-o", eval, "-t", results, "-r", "8000", "-w", long_word});
    processes.emplace_back(runs.back(), quiet);
  }
  // Feed every FIFO once its run has opened it, and close them all at once.
  std::vector<int> writers;
  for (int i = 0; i < kRuns; ++i) {
    const std::string fifo = runs[static_cast<size_t>(i)][1];
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(fd, 0) << "run " << i << " never opened its reference FIFO";
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    writers.push_back(fd);
  }
  for (int fd : writers) close(fd);
  for (BinaryProcess& process : processes) {
    const BinaryRun run = process.finish();
    EXPECT_EQ(run.status, 0) << run.err;
  }

  // Cut the file after every separator; each piece must be one run's whole
  // report, and every run's report must be there once.
  const std::string content = read_file(results);
  std::vector<std::string> expected;
  for (const Args& args : runs) expected.push_back(identical_band_report_8k(args));
  ASSERT_GT(expected[0].size(), 8192u);
  std::vector<bool> seen(kRuns, false);
  size_t at = 0;
  int pieces = 0;
  while (at < content.size()) {
    const size_t end = content.find(kSeparator, at);
    const std::string piece = content.substr(
        at, end == std::string::npos ? std::string::npos : end + kSeparator.size() - at);
    const auto match = std::find(expected.begin(), expected.end(), piece);
    EXPECT_NE(match, expected.end()) << "a torn report starting: " << piece.substr(0, 120);
    if (match != expected.end()) seen[static_cast<size_t>(match - expected.begin())] = true;
    ++pieces;
    if (end == std::string::npos) break;
    at = end + kSeparator.size();
  }
  EXPECT_EQ(pieces, kRuns);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kRuns);
}

// An append that crosses the file size limit: the run fails with the write
// error and the file is left byte for byte as it was, whether SIGXFSZ comes
// to the tool ignored or with its default action.
TEST(RunHardening, AppendOverTheFileSizeLimitLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    bool condensed;
    size_t earlier_bytes;  // a report or line does not fit in 4096 after these
    bool ignore_sigxfsz;
  };
  const Case cases[] = {
      {"band report, SIGXFSZ ignored", false, 3901, true},
      {"band report, SIGXFSZ default", false, 3901, false},
      {"condensed line, SIGXFSZ ignored", true, 4090, true},
      {"condensed line, SIGXFSZ default", true, 4090, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string ref = dir.file("ref.pcm");
    const std::string results = dir.file("results.txt");
    write_pcm16(ref, noise(2 * 160));
    std::string earlier;
    while (earlier.size() < c.earlier_bytes) earlier += "an earlier report line\n";
    earlier.resize(c.earlier_bytes - 1);
    earlier += '\n';
    write_bytes(results, earlier);
    Args args = {"-i", ref, "-o", ref, "-t", results, "-r", "8000"};
    if (c.condensed) args.push_back("-m");
    RunConditions conditions;
    conditions.file_size_limit = 4096;
    conditions.ignore_sigxfsz = c.ignore_sigxfsz;
    const BinaryRun run = run_binary(args, conditions);
    EXPECT_EQ(run.status, 1);
    const std::string message = "Error writing results text file: " + results + " !!\n";
    ASSERT_GE(run.out.size(), message.size());
    EXPECT_EQ(run.out.substr(run.out.size() - message.size()), message);
    EXPECT_EQ(read_file(results), earlier);
  }
}

// The results text and the JSON record are appended as one: when either
// crosses the file size limit, the run fails with that file's write error
// and neither file keeps any of the run's texts.
TEST(RunHardening, AFailedResultsOrRecordAppendLeavesBothFilesAsTheyWere) {
  struct Case {
    const char* name;
    size_t results_bytes;  // earlier contents; 3901 leaves no room for the report
    size_t record_bytes;   // and for the record
    const char* failing;   // the file named in the message
  };
  const Case cases[] = {
      {"results text over the limit", 3901, 100, "results text"},
      {"JSON record over the limit", 100, 3901, "JSON record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string ref = dir.file("ref.pcm");
    const std::string results = dir.file("results.txt");
    const std::string record = dir.file("runs.jsonl");
    write_pcm16(ref, noise(2 * 160));
    const std::string earlier_results(c.results_bytes, 'r');
    const std::string earlier_record(c.record_bytes, 'j');
    write_bytes(results, earlier_results);
    write_bytes(record, earlier_record);
    const Args args = {"-i", ref, "-o", ref, "-t", results, "-r", "8000", "--json", record};
    RunConditions conditions;
    conditions.file_size_limit = 4096;
    conditions.ignore_sigxfsz = true;
    const BinaryRun run = run_binary(args, conditions);
    EXPECT_EQ(run.status, 1);
    const std::string file = c.failing == std::string("results text") ? results : record;
    const std::string message = std::string("Error writing ") + c.failing + " file: " + file + " !!\n";
    ASSERT_GE(run.out.size(), message.size());
    EXPECT_EQ(run.out.substr(run.out.size() - message.size()), message);
    EXPECT_EQ(read_file(results), earlier_results);
    EXPECT_EQ(read_file(record), earlier_record);
  }
}

// A termination signal that arrives between the two writes (here while the
// record waits on a pipe that nobody reads) is held until both are written:
// the run then has appended both, and its exit status says so (0), so that
// a batch system does not run it again and append them twice.
TEST(RunHardening, ASignalDuringTheAppendIsHeldUntilBothTextsAreWritten) {
  ScratchDir dir;
  const std::string ref = dir.file("ref.pcm");
  const std::string results = dir.file("results.txt");
  const std::string fifo = dir.file("record.fifo");
  write_pcm16(ref, noise(2 * 160));
  write_bytes(results, "an earlier report\n");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The record echoes the command line: a -w word of 100000 characters
  // makes it longer than a pipe holds, so that its write waits.
  const std::string long_word = "50" + std::string(100000, 'x');
  const Args args = {"-i", ref, "-o", ref, "-t", results, "-r", "8000", "-w", long_word,
                     "--json", fifo, "--quiet"};
  BinaryProcess child(args);
  const int reader = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  // Wait until the pipe is full: the child is then inside the record's write.
  for (int waited = 0;; ++waited) {
    int queued = 0;
    ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
    if (queued >= 65536) break;
    ASSERT_LT(waited, 10000) << "the record never filled the pipe";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string record;
  char buffer[65536];
  ssize_t got;
  while ((got = read(reader, buffer, sizeof buffer)) > 0) {
    record.append(buffer, static_cast<size_t>(got));
  }
  close(reader);
  const BinaryRun run = child.finish();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(results), "an earlier report\n" + identical_band_report_8k(args));
  EXPECT_EQ(record.rfind("{\"tool\":\"tarvik\",", 0), 0u);
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1);
  EXPECT_EQ(record.back(), '\n');
}

// ---------------------------------------------------------------------------
// The echoed command line

TEST(RunHardening, ControlCharactersInTheEchoAreEscaped) {
  struct Case {
    std::string name;
    std::string echoed;
  };
  const Case cases[] = {
      {"a\nFor all Frames\nb.raw", "a\\nFor all Frames\\nb.raw"},
      {"cr\rtab\t.raw", "cr\\rtab\\t.raw"},
      {std::string("nul\x01" "esc\x1b[2J del\x7f.raw"), "nul\\x01esc\\x1b[2J del\\x7f.raw"},
      // The backslash is doubled, so that a backslash before n or x41 does
      // not read back as an escape; UTF-8 is written as given.
      {"C:\\new\\x41 \xc3\xa9t\xc3\xa9.raw", "C:\\\\new\\\\x41 \xc3\xa9t\xc3\xa9.raw"},
      {"a\\\nb\\.raw", "a\\\\\\nb\\\\.raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echoed);
    ScratchDir dir;
    const std::string ref = dir.file(c.name);
    const std::string results = dir.file("results.txt");
    write_pcm16(ref, noise(2 * 160));
    const Args args = {"-i", ref, "-o", ref, "-t", results, "-r", "8000"};
    const BinaryRun run = run_binary(args);
    EXPECT_EQ(run.status, 0);
    const Args echoed = {"-i", dir.file(c.echoed), "-o", dir.file(c.echoed), "-t", results,
                         "-r", "8000"};
    EXPECT_EQ(read_file(results), identical_band_report_8k(echoed));
  }
}

// ---------------------------------------------------------------------------
// The console is not the product

TEST(RunHardening, AFailedConsoleCostsOnlyTheConsoleOutput) {
  ScratchDir dir;
  const std::string ref = dir.file("ref.pcm");
  const std::string eval = dir.file("eval.pcm");
  // 12000 frames of 8 samples: their progress lines overflow any pipe.
  write_pcm16(ref, noise(12000 * 8));
  write_pcm16(eval, noise(12000 * 8));
  struct Case {
    const char* name;
    std::string stdout_file;
    long stdout_bytes;
    std::string results;  // the -t file; a directory fails the run
    int status;
    std::string err;
  };
  const std::string results = dir.file("results.txt");
  const std::string plain = dir.file("plain.txt");
  const Args plain_args = {"-i", ref, "-o", eval, "-t", plain, "-r", "8000", "-f", "8", "-m"};
  ASSERT_EQ(run_binary(plain_args).status, 0);
  const std::string line = read_file(plain);
  ASSERT_FALSE(line.empty());
  const Case cases[] = {
      {"| head -c 10", "", 10, results, 0,
       "tarvik: standard output failed (Broken pipe); the run completed and its results were "
       "written\n"},
      {"> /dev/full", "/dev/full", -1, results, 0,
       "tarvik: standard output failed (No space left on device); the run completed and its "
       "results were written\n"},
      // The open's reason comes first, then the console's failure, with
      // its own reason.
      {"> /dev/full, failing run", "/dev/full", -1, dir.path(), 1,
       "tarvik: -t " + dir.path() + ": Is a directory\n"
       "tarvik: standard output failed (No space left on device); the run failed: Error "
       "opening results text file: " + dir.path() + " !!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(results.c_str());
    const Args args = {"-i", ref, "-o", eval, "-t", c.results, "-r", "8000", "-f", "8", "-m"};
    RunConditions conditions;
    conditions.stdout_file = c.stdout_file;
    conditions.stdout_bytes = c.stdout_bytes;
    const BinaryRun run = run_binary(args, conditions);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_file(results), c.status == 0 ? line : "");
  }
}

// ---------------------------------------------------------------------------
// Streamed inputs

TEST(RunHardening, InputsStreamedThroughFifosGiveTheReportOfFiles) {
  ScratchDir dir;
  const std::string ref_file = dir.file("ref.pcm");
  const std::string eval_file = dir.file("eval.pcm");
  // 50 frames of 320 samples with a 512-sample window: a pre-roll, and more
  // data than a pipe holds.
  write_pcm16(ref_file, noise(50 * 320, 7));
  write_pcm16(eval_file, noise(50 * 320, 9));
  const Args settings = {"-r", "16000", "-f", "320", "-l", "512", "-m"};

  const std::string from_files = dir.file("files.txt");
  Args args = {"-i", ref_file, "-o", eval_file, "-t", from_files};
  args.insert(args.end(), settings.begin(), settings.end());
  ASSERT_EQ(run_binary(args).status, 0);

  const std::string ref_fifo = dir.file("ref.fifo");
  const std::string eval_fifo = dir.file("eval.fifo");
  ASSERT_EQ(mkfifo(ref_fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(eval_fifo.c_str(), 0600), 0);
  const std::string from_fifos = dir.file("fifos.txt");
  args = {"-i", ref_fifo, "-o", eval_fifo, "-t", from_fifos};
  args.insert(args.end(), settings.begin(), settings.end());
  BinaryRun run;
  {
    const tarvik_test::FifoFeed ref_writer(ref_fifo, read_file(ref_file));
    const tarvik_test::FifoFeed eval_writer(eval_fifo, read_file(eval_file));
    run = run_binary(args);
  }
  EXPECT_EQ(run.status, 0);
  const std::string line = read_file(from_files);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(read_file(from_fifos), line);
}

// ---------------------------------------------------------------------------
// Honest warnings on standard error

TEST(RunHardening, RunsWithoutMeasurementsSaySoOnStandardError) {
  struct Case {
    const char* name;
    size_t samples;  // of each signal (noise at 8000 Hz, 160-sample frames)
    Args options;
    Samples vad;
    Samples mask;
    std::string err;
  };
  const std::string none_read =
      "tarvik: warning: no frame was measured (0 frames read): the inputs hold no whole frame "
      "after the pre-roll, so the figures written are not measurements\n";
  const Case cases[] = {
      {"empty inputs, band report", 0, {}, {}, {}, none_read},
      {"one byte short of a frame, condensed", 159, {"-m"}, {}, {}, none_read},
      {"every frame masked", 320, {"-m"}, {}, Samples(320, 0),
       "tarvik: warning: no frame was measured (2 frames read): the mask file masks every "
       "frame, so the figures written are not measurements\n"},
      {"every frame inactive, band report", 320, {}, Samples(2, 0), {},
       "tarvik: warning: no frame was measured (2 frames read): the VAD file marks every "
       "measured frame inactive, so the figures written are not measurements\n"},
      // The VAD flags gate only the band energies.
      {"every frame inactive, condensed", 320, {"-m"}, Samples(2, 0), {}, ""},
      {"first band beyond the set", 320, {"-b", "2"}, {}, {},
       "tarvik: warning: first band 2 lies beyond band 1, the last band of set 1 at 8000 Hz: no "
       "band is measured, so the band lines are not measurements\n"},
      {"first band on the last band of the set", 320, {"-b", "1"}, {}, {}, ""},
      // An 8-point transform has no bin between 3750 Hz and Fs/2.
      {"first band within the set, without bins", 320, {"-b", "1", "-l", "8"}, {}, {},
       "tarvik: warning: from first band 1 on, the bands take no frequency bin: no band is "
       "measured, so the band lines are not measurements\n"},
      {"distortion range without bins, bands without bins", 320, {"-m", "-b", "5", "-c", "100"},
       {}, {},
       "tarvik: warning: the distortion's band range holds no frequency bin: lsd_bin (the second "
       "figure) is written as nan; lsd_band (the third), 0.000000, averages 20 bands without "
       "bins\n"},
      {"distortion range without bins or bands", 320, {"-m", "-b", "3", "-c", "1"}, {}, {},
       "tarvik: warning: the distortion's band range holds no frequency bin and no band: both "
       "distortion figures are written as nan\n"},
      {"a plain run", 320, {"-m"}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string ref = dir.file("ref.pcm");
    const std::string results = dir.file("results.txt");
    const std::string eval = dir.file("eval.pcm");
    write_pcm16(ref, noise(c.samples));
    write_pcm16(eval, noise(c.samples));
    Args args = {"-i", ref, "-o", eval, "-t", results, "-r", "8000"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (!c.vad.empty()) {
      write_pcm16(dir.file("vad.pcm"), c.vad);
      args.insert(args.end(), {"-v", dir.file("vad.pcm")});
    }
    if (!c.mask.empty()) {
      write_pcm16(dir.file("mask.pcm"), c.mask);
      args.insert(args.end(), {"-s", dir.file("mask.pcm")});
    }
    const BinaryRun run = run_binary(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out.find("tarvik: warning"), std::string::npos);
    // A JSON record makes the run compute every figure; the warnings still
    // speak of the layout written.
    args.insert(args.end(), {"--json", dir.file("record.jsonl")});
    const BinaryRun with_record = run_binary(args);
    EXPECT_EQ(with_record.status, 0);
    EXPECT_EQ(with_record.err, c.err) << "with --json";
  }
}

// 2^22 + 1 measured frames of one sample each.
TEST(RunHardening, RunPastTwoToTheTwentyTwoFramesWarns) {
  ScratchDir dir;
  const std::string ref = dir.file("ref.pcm");
  const std::string results = dir.file("results.txt");
  // With -f 1 -l 1 and band set 2 the window is raised to a few samples,
  // whose pre-roll comes before the 2^22 + 1 frames.
  const std::string eval = dir.file("eval.pcm");
  const Args args = {"-i", ref, "-o", eval, "-t", results, "-r", "8000", "-f", "1", "-l", "1",
                     "-k", "2", "-m"};
  tarvik::Settings settings;
  settings.sampling_frequency = 8000;
  settings.frame_length = 1;
  settings.window_length = 1;
  settings.band_set = 2;
  const size_t preroll =
      static_cast<size_t>(tarvik::Engine(settings).setup().preroll_length);

  write_pcm16(ref, noise(preroll + (size_t{1} << 22) + 1));
  write_pcm16(eval, noise(preroll + (size_t{1} << 22) + 1));
  RunConditions conditions;
  conditions.stdout_file = "/dev/null";  // 4 million progress lines
  const BinaryRun run = run_binary(args, conditions);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "tarvik: warning: 4194305 frames measured, more than 4194304 (2^22): the "
            "single-precision sums lose accuracy beyond it; split the recording into runs of at "
            "most 4194304 frames\n"
            // One-sample frames: the noise's zero samples are frames of
            // digital silence.
            "tarvik: warning: 1028 of 4194305 measured frames (0.0 %) are digital silence in "
            "the reference; --gate-level 0 leaves them out\n");
}

// The boundary of the long-run warning, on the results of a run.
TEST(RunHardening, LongRunWarningStartsAfterTwoToTheTwentyTwoFrames) {
  tarvik::Settings settings;
  settings.sampling_frequency = 8000;
  settings.figures = tarvik::kSegmentalSnr | tarvik::kSpectralDistortion;
  const tarvik::Engine engine(settings);
  struct Case {
    int64_t frames;
    bool condensed;
    bool warns;
  };
  const Case cases[] = {
      {tarvik::kTrustedFrames, true, false},
      {tarvik::kTrustedFrames + 1, true, true},
      // The band energies are double-precision sums.
      {tarvik::kTrustedFrames + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    tarvik::Results results;
    results.frames_read = results.frames_measured = results.frames_active = c.frames;
    tarvik_test::Console out;
    tarvik::warn_about_results(engine.setup(), results, c.condensed, false, out.get());
    EXPECT_EQ(out.text().find("frames measured, more than") != std::string::npos, c.warns);
  }
}

}  // namespace
