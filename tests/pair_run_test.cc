// A second client of the files layer: pairs run in-process, on two threads
// at once, append to one results file exactly what the tool appends for
// each of them.
#include "files/pair_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "files/run_failure.h"
#include "files/run_files.h"
#include "test_support.h"

namespace {

using tarvik_test::ScratchDir;

// The same count and seed give the same samples, so the tool and the in-process run can be
// compared on identical, repeatable input.
std::vector<int16_t> noise(size_t count, uint32_t seed) {
  std::vector<int16_t> s(count);
  for (int16_t& v : s) {
    seed = seed * 1664525u + 1013904223u;
    // The top 12 bits of the state give 0 to 4095, so samples lie in -2048 to 2047: a shifted
    // value of 0 becomes -2048. The cast to signed comes before the subtraction, which would wrap
    // in unsigned arithmetic.
    v = static_cast<int16_t>(static_cast<int32_t>(seed >> 20) - 2048);
  }
  return s;
}

// One run described twice: `args` for the tool's command line, `names` and `condensed` for the
// in-process run. Both must say the same, or the two reports differ for no fault of the files
// layer.
struct Pair {
  std::vector<std::string> args;  // argv[1..] of the tool
  tarvik::RunFileNames names;
  bool condensed = false;
};

// What the tool appends for `pair` to an empty results file.
std::string tool_report(const Pair& pair) {
  // Removing the results file before and after the run keeps each report to one run and leaves no
  // old text for the next append.
  std::remove(pair.names.results.c_str());
  const tarvik_test::BinaryRun run = tarvik_test::run_binary(pair.args);
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string report = tarvik_test::read_file(pair.names.results);
  std::remove(pair.names.results.c_str());
  return report;
}

// Runs as a thread's body, so it opens its own files and keeps its own settings; the two runs have
// only the results path in common. A RunFailure that left this function on its thread would end
// the whole test program.
void run_in_process(const Pair& pair) {
  tarvik::RunFiles files = tarvik::open_run_files(pair.names);
  tarvik::PairRun run;
  run.settings.sampling_frequency = 8000;
  run.settings.figures = pair.condensed ? tarvik::kSegmentalSnr | tarvik::kSpectralDistortion
                                        : static_cast<unsigned>(tarvik::kBandEnergies);
  run.condensed_line = pair.condensed;
  // The words take the shape of a full argv, binary path first, so text drawn from the command
  // line can match the tool's.
  run.words = {tarvik_test::binary_path()};
  run.words.insert(run.words.end(), pair.args.begin(), pair.args.end());
  tarvik::RunListener quiet;
  tarvik::run_pair(files, run, quiet);
}

TEST(PairRun, TwoThreadsAppendWhatTheToolAppends) {
  ScratchDir dir;
  const std::string results = dir.file("results.txt");
  std::vector<Pair> pairs;
  for (int i = 0; i < 2; ++i) {
    const std::string ref = dir.file("ref" + std::to_string(i) + ".pcm");
    const std::string eval = dir.file("eval" + std::to_string(i) + ".pcm");
    const std::string vad = dir.file("vad" + std::to_string(i) + ".pcm");
    tarvik_test::write_pcm16(ref, noise(8000, 1 + static_cast<uint32_t>(i)));
    tarvik_test::write_pcm16(eval, noise(8000, 7 + static_cast<uint32_t>(i)));
    // Only the first pair uses its VAD file, and there i is 0, so its 50 flags are all 0.
    tarvik_test::write_pcm16(vad, std::vector<int16_t>(50, static_cast<int16_t>(i)));
    Pair pair;
    pair.condensed = i == 1;
    pair.args = {"-i", ref, "-o", eval, "-t", results, "-r", "8000"};
    pair.names = {ref, eval, results, "", "", ""};
    if (pair.condensed) {
      pair.args.push_back("-m");
    } else {
      pair.args.insert(pair.args.end(), {"-v", vad});
      pair.names.vad = vad;
    }
    pairs.push_back(pair);
  }
  // Both reports are taken one after the other before any thread starts, because tool_report
  // deletes the shared results file.
  const std::string first = tool_report(pairs[0]);
  const std::string second = tool_report(pairs[1]);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  std::vector<std::thread> threads;
  // std::cref passes the pair without a copy; `pairs` stays unchanged and outlives the threads,
  // which are joined below.
  for (const Pair& pair : pairs) threads.emplace_back(run_in_process, std::cref(pair));
  for (std::thread& t : threads) t.join();
  const std::string both = tarvik_test::read_file(results);
  // Either thread may append first, but each report must stay in one piece: interleaved lines
  // match neither order.
  EXPECT_TRUE(both == first + second || both == second + first) << both;
}

// A refusal reaches the second client as the tool's text, with nothing
// appended.
TEST(PairRun, RefusalsAreTheToolsTexts) {
  ScratchDir dir;
  const std::string ref = dir.file("ref.pcm");
  const std::string results = dir.file("results.txt");
  tarvik_test::write_pcm16(ref, noise(8000, 3));
  try {
    tarvik::open_run_files({ref, dir.file("missing.pcm"), results, "", "", ""});
    ADD_FAILURE() << "a missing input was opened";
  } catch (const tarvik::RunFailure& failure) {
    EXPECT_EQ(failure.console_text(),
              "Error opening evaluated input file: " + dir.file("missing.pcm") + " !!\n");
  }
  // The last name is the record file, here the same path as the results. Opening accepts this; the
  // refusal is expected from run_pair.
  tarvik::RunFiles files = tarvik::open_run_files({ref, ref, results, "", "", results});
  tarvik::PairRun run;
  run.settings.sampling_frequency = 8000;
  tarvik::RunListener quiet;
  try {
    tarvik::run_pair(files, run, quiet);
    ADD_FAILURE() << "the record file was the results file";
  } catch (const tarvik::RunFailure& failure) {
    EXPECT_EQ(failure.console_text(),
              "The JSON record file is the results text file: --json " + results +
                  " is the same file as -t " + results + " !!\n");
  }
  EXPECT_EQ(tarvik_test::read_file(results), "");
}

// A client's listener may refuse the figures before anything is appended,
// and a client's fields lead the record; the results text is the tool's.
TEST(PairRun, ListenerRefusesFiguresAndClientFieldsLeadTheRecord) {
  struct Refusing : tarvik::RunListener {
    // The exception thrown here leaves through run_pair and reaches the caller with its text
    // unchanged.
    void results_ready(const tarvik::Setup&, const tarvik::Results& results) override {
      if (results.frames_measured < 100) throw tarvik::RunFailure("too few frames");
    }
  };
  ScratchDir dir;
  const std::string ref = dir.file("ref.pcm");
  const std::string eval = dir.file("eval.pcm");
  const std::string results = dir.file("results.txt");
  const std::string record = dir.file("record.jsonl");
  tarvik::PairRun run;
  run.settings.sampling_frequency = 8000;
  run.condensed_line = true;
  run.words = {"tarvik", "-i", ref, "-o", eval, "-t", results, "-r", "8000", "-m"};
  // Bare JSON members, without braces or a trailing comma: the record places them right after its
  // opening brace and adds the comma itself.
  run.record_fields = "\"condition\":\"a\"";
  // The refused length must come first, since the check in the handler expects a record file that
  // is still empty. At 160 samples a frame, 8000 samples give at most 50 frames, while 16160 are
  // 101 frame lengths, one more than the 100 needed.
  for (const size_t samples : {size_t{8000}, size_t{16160}}) {
    tarvik_test::write_pcm16(ref, noise(samples, 5));
    tarvik_test::write_pcm16(eval, noise(samples, 6));
    tarvik::RunFiles files = tarvik::open_run_files({ref, eval, results, "", "", record});
    Refusing listener;
    try {
      tarvik::run_pair(files, run, listener);
      EXPECT_EQ(samples, 16160u) << "50 frames were not refused";
    } catch (const tarvik::RunFailure& failure) {
      EXPECT_EQ(failure.console_text(), "too few frames");
      EXPECT_EQ(tarvik_test::read_file(record), "");
    }
  }
  // The one run that passed: one record, one condensed line.
  const std::string line = tarvik_test::read_file(record);
  const std::string lead = "{\"condition\":\"a\",\"tool\":\"tarvik\",";
  EXPECT_EQ(line.substr(0, lead.size()), lead);
  // A first newline at the very last position rules out a second record, such as one left by the
  // refused run.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const std::string text = tarvik_test::read_file(results);
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

}  // namespace
