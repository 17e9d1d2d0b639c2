// Option word conversions and the settings that parse_command_line fills in.
#include "run/run_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/limits.h"
#include "engine/whole_number.h"
#include "files/run_failure.h"
#include "test_support.h"

namespace {

using tarvik::RunFailure;
using tarvik::RunSettings;

// ---------------------------------------------------------------------------
// Integer option words: 32-bit wrapping accumulation, then the low 16 bits.

struct IntegerWordCase {
  // The word reaches option_to_int32 exactly as written here, with its blanks, signs and trailing
  // letters.
  const char* word;
  int32_t as_int32;
  // Checked against low_16_bits of the value the conversion returned, not of as_int32, so a wrong
  // 32-bit result can fail both checks of a row.
  int16_t as_int16;
};

// The reading stops at the first character that doesn't fit, and what was gathered so far counts:
// "20ms" gives 20, and a word with no leading number gives 0 rather than an error. The 16-bit
// column is the 32-bit one taken modulo 65536 into the signed range, so 40000 becomes 40000 -
// 65536 = -25536 and 65636 becomes 100.
const IntegerWordCase kIntegerWords[] = {
    {"abc", 0, 0},
    {"", 0, 0},
    {"20ms", 20, 20},
    {"12.9", 12, 12},
    {"  +7", 7, 7},
    {"\t\n 12", 12, 12},
    {"-3", -3, -3},
    {"+-3", 0, 0},      // one sign only
    {"- 3", 0, 0},      // no blank after the sign
    {"0x10", 0, 0},     // decimal digits only
    {"32767", 32767, 32767},
    {"32768", 32768, -32768},
    {"-32769", -32769, 32767},
    {"40000", 40000, -25536},
    {"65535", 65535, -1},
    {"65536", 65536, 0},
    {"65636", 65636, 100},
    {"2147483647", 2147483647, -1},
    {"2147483648", INT32_MIN, 0},           // 2^31 wraps to -2^31
    {"-2147483649", 2147483647, -1},        // -2^31 - 1 wraps to 2^31 - 1
    {"4294967297", 1, 1},                   // 2^32 + 1
    {"4294967496", 200, 200},               // 2^32 + 200
    {"-4294967295", 1, 1},                  // -(2^32 - 1)
    {"18446744073709551617", 1, 1},         // 2^64 + 1
};

TEST(OptionWordTest, Int32AndLow16Bits) {
  for (const IntegerWordCase& c : kIntegerWords) {
    const int32_t value = tarvik::option_to_int32(c.word);
    EXPECT_EQ(value, c.as_int32) << "word \"" << c.word << "\"";
    EXPECT_EQ(tarvik::low_16_bits(value), c.as_int16) << "word \"" << c.word << "\"";
  }
}

// Whole-number words (--threads, --pipe-memory, --delay, the batch's -j and
// --shard): a sign where allowed, digits and nothing else, up to a limit.
struct WholeNumberCase {
  const char* word;
  bool sign_allowed;
  bool read;
  // For a refused word this is 0, the number the test puts in before the call.
  int64_t value;
};

// Unlike the option words above, a word here is read whole or refused. The rows around 1000 depend
// on the limit that the test passes in, so the two must change together.
const WholeNumberCase kWholeNumbers[] = {
    {"12", false, true, 12},
    {"0012", false, true, 12},
    {"+12", true, true, 12},
    {"-12", true, true, -12},
    {"+12", false, false, 0},    // no sign where none is allowed
    {"-12", false, false, 0},
    {"", true, false, 0},
    {"+", true, false, 0},       // a sign without digits
    {"+-1", true, false, 0},
    {" 1", true, false, 0},      // no blank before or after
    {"1 ", true, false, 0},
    {"1e3", true, false, 0},     // no exponent, point or suffix
    {"2.0", true, false, 0},
    {"16M", true, false, 0},
    {"1000", true, true, 1000},  // the limit itself
    {"-1000", true, true, -1000},
    {"1001", true, false, 0},    // beyond it, either way
    {"-1001", true, false, 0},
    {"99999999999999999999999", true, false, 0},  // stopped before any overflow
};

TEST(OptionWordTest, WholeNumbers) {
  for (const WholeNumberCase& c : kWholeNumbers) {
    // Reset for each word, so that a refused word which left a partial number behind, such as 1
    // from "1e3", would show up in the second check.
    int64_t value = 0;
    EXPECT_EQ(tarvik::read_whole_number(c.word, c.sign_allowed, 1000, value), c.read)
        << "word \"" << c.word << "\"";
    EXPECT_EQ(value, c.value) << "word \"" << c.word << "\"";
  }
}

// ---------------------------------------------------------------------------
// parse_command_line on real files, with the console captured.

using tarvik_test::Console;

// Googletest builds a new fixture object for each test, so every test starts with its own
// directory object, file names and console. Within one test they are shared by all calls of
// parse().
class ParseCommandLineTest : public ::testing::Test {
 protected:
  // The two inputs must exist before parsing opens them, and being empty is enough because only
  // settings are examined. The results file is just named, not created, so its presence afterwards
  // shows that parsing made it.
  void SetUp() override {
    ref_ = dir_.file("ref.pcm");
    eval_ = dir_.file("eval.pcm");
    res_ = dir_.file("res.txt");
    tarvik_test::write_bytes(ref_, "");
    tarvik_test::write_bytes(eval_, "");
  }

  // The extra words go after the usual ones. A repeated option such as a second -r or -t is
  // therefore met later in the scan, and a failing extra word comes after the usual confirmations.
  std::vector<std::string> words(const std::string& fs,
                                 const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> w = {"tarvik", "-i", ref_, "-o", eval_, "-t", res_, "-r", fs};
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
  }

  // The argv entries point into the strings of w, which must stay alive and unchanged during the
  // call. No null pointer ends the array, so the count alone marks its end.
  RunSettings parse(const std::vector<std::string>& w) {
    std::vector<const char*> argv;
    for (const std::string& s : w) argv.push_back(s.c_str());
    return tarvik::parse_command_line(static_cast<int>(argv.size()), argv.data(),
                                      console_.get());
  }

  tarvik_test::ScratchDir dir_;
  std::string ref_, eval_, res_;
  Console console_;
};

TEST_F(ParseCommandLineTest, DefaultsAndOpenFiles) {
  const RunSettings s = parse(words("8000"));
  EXPECT_TRUE(s.files.reference);
  EXPECT_TRUE(s.files.evaluated);
  EXPECT_TRUE(s.files.results);
  EXPECT_FALSE(s.files.vad);
  EXPECT_FALSE(s.files.mask);
  EXPECT_EQ(s.files.reference.name, ref_);
  EXPECT_EQ(s.files.evaluated.name, eval_);
  EXPECT_EQ(s.files.results.name, res_);
  EXPECT_EQ(s.asked.Fs, 8000.0f);
  EXPECT_EQ(s.asked.band_set, 1);
  EXPECT_EQ(s.asked.first_band, 0);
  EXPECT_EQ(s.asked.last_band, 24);
  EXPECT_EQ(s.asked.wc_len, 50);
  EXPECT_FALSE(s.asked.condensed_line);
  EXPECT_TRUE(tarvik_test::file_exists(res_));
  EXPECT_EQ(console_.text(), "\nReference file:  " + ref_ + "\n" + "Evaluated file:  " + eval_ +
                                 "\n" + "Results text file: " + res_ + "\n" +
                                 "Sampling frequency = 8000.00 Hz\n\n");
}

// The default frame is 20 ms at every accepted rate, and the window follows
// it; the rate is kept as the single-precision value of its word.
TEST_F(ParseCommandLineTest, DefaultFrameAndWindowPerRate) {
  // The expected frame is the rate times 0.02 s: 8000 gives 160 samples and 48000 gives 960.
  struct RateCase {
    const char* word;
    float fs;
    int16_t l_frame;
  };
  // An exponent counts here and trailing letters are dropped. Near 16000 neighbouring floats lie
  // about 0.001 apart, and near 8000 about 0.0005, so 16000.0001 and 8000.0002 both round to the
  // plain rate.
  const RateCase rates[] = {{"8000", 8000.0f, 160},        {"16000", 16000.0f, 320},
                            {"32000", 32000.0f, 640},      {"48000", 48000.0f, 960},
                            {"1.6e4", 16000.0f, 320},      {"16000.0001", 16000.0f, 320},
                            {"8000.0002", 8000.0f, 160},   {"48000Hz", 48000.0f, 960}};
  for (const RateCase& r : rates) {
    const RunSettings s = parse(words(r.word));
    EXPECT_EQ(s.asked.Fs, r.fs) << r.word;
    EXPECT_EQ(s.asked.l_frame, r.l_frame) << r.word;
    // No -l is given, so the window is expected to equal the frame.
    EXPECT_EQ(s.asked.l_fft, r.l_frame) << r.word;
  }
}

// Values of the optional settings after the scan and its defaults.
struct OptionCase {
  std::vector<std::string> extra;
  int16_t l_frame;
  int16_t l_fft;
  int32_t band_set;
  int16_t first_band;
  int16_t last_band;
  int32_t wc_len;
  bool condensed_line;
};

TEST_F(ParseCommandLineTest, OptionValues) {
  // Frame, window and bands go through the low 16 bits first. A frame that comes out as 0 takes
  // the 20 ms default and a window of 0 takes the frame length, while lengths above 4096 are cut
  // to 4096. Thus -f 65536 gives 160, and -l 70000 gives 70000 - 65536 = 4464, then 4096. The -w
  // value is held to 20 to 200 instead. A first band of 25 passes although the last is 24, and -c
  // keeps even negative results.
  const OptionCase cases[] = {
      {{"-f", "4097"}, 4096, 4096, 1, 0, 24, 50, false},
      {{"-f", "65636"}, 100, 100, 1, 0, 24, 50, false},
      {{"-f", "0"}, 160, 160, 1, 0, 24, 50, false},
      {{"-f", "65536", "-l", "300"}, 160, 300, 1, 0, 24, 50, false},
      {{"-l", "65536"}, 160, 160, 1, 0, 24, 50, false},
      {{"-l", "70000"}, 160, 4096, 1, 0, 24, 50, false},  // 4464 in 16 bits, clamped
      {{"-f", "80", "-l", "4"}, 80, 4, 1, 0, 24, 50, false},
      {{"-f", "100", "-f", "200"}, 200, 200, 1, 0, 24, 50, false},
      {{"-k", "abc"}, 160, 160, 0, 0, 24, 50, false},
      {{"-k", "5", "-k", "2"}, 160, 160, 2, 0, 24, 50, false},
      {{"-k", "4294967299"}, 160, 160, 3, 0, 24, 50, false},  // 2^32 + 3
      {{"-b", "65561"}, 160, 160, 1, 25, 24, 50, false},
      {{"-b", "7", "-c", "40000"}, 160, 160, 1, 7, -25536, 50, false},
      {{"-c", "-1"}, 160, 160, 1, 0, -1, 50, false},
      {{"-w", "500"}, 160, 160, 1, 0, 24, 200, false},
      {{"-w", "5"}, 160, 160, 1, 0, 24, 20, false},
      {{"-w", "65556"}, 160, 160, 1, 0, 24, 200, false},  // whole 32-bit value, not 20
      {{"-w", "4294967396"}, 160, 160, 1, 0, 24, 100, false},  // 2^32 + 100
      {{"-w", "199"}, 160, 160, 1, 0, 24, 199, false},
      {{"-m"}, 160, 160, 1, 0, 24, 50, true},
  };
  for (const OptionCase& c : cases) {
    // The row's words joined together, so that a failed check names the row it came from.
    std::string label;
    for (const std::string& w : c.extra) label += w + " ";
    const RunSettings s = parse(words("8000", c.extra));
    EXPECT_EQ(s.asked.l_frame, c.l_frame) << label;
    EXPECT_EQ(s.asked.l_fft, c.l_fft) << label;
    EXPECT_EQ(s.asked.band_set, c.band_set) << label;
    EXPECT_EQ(s.asked.first_band, c.first_band) << label;
    EXPECT_EQ(s.asked.last_band, c.last_band) << label;
    EXPECT_EQ(s.asked.wc_len, c.wc_len) << label;
    EXPECT_EQ(s.asked.condensed_line, c.condensed_line) << label;
  }
}

// Optional files are opened and named; the last results file is the one kept.
TEST_F(ParseCommandLineTest, OptionalFilesAndRepeatedResults) {
  const std::string vad = dir_.file("vad.pcm");
  const std::string mask = dir_.file("mask.pcm");
  const std::string second = dir_.file("second.txt");
  tarvik_test::write_bytes(vad, "");
  tarvik_test::write_bytes(mask, "");
  // words() has already put in -t with res_, so this command line names two results files.
  const RunSettings s = parse(words("8000", {"-v", vad, "-s", mask, "-t", second}));
  EXPECT_TRUE(s.files.vad);
  EXPECT_TRUE(s.files.mask);
  EXPECT_EQ(s.files.vad.name, vad);
  EXPECT_EQ(s.files.mask.name, mask);
  EXPECT_EQ(s.files.results.name, second);
  // The earlier results file was opened on the way, and so created, even though the settings no
  // longer name it.
  EXPECT_TRUE(tarvik_test::file_exists(res_));
  EXPECT_TRUE(tarvik_test::file_exists(second));
}

// A failure carries its own message and whether the usage text follows; the
// console keeps what the scan printed before it.
TEST_F(ParseCommandLineTest, FailuresCarryMessageAndUsageFlag) {
  // The message travels in the exception and isn't expected on the console, which is why the two
  // texts are kept apart.
  struct FailureCase {
    std::vector<std::string> extra;
    std::string printed;  // console after the usual confirmations
    std::string message;
    bool usage;
  };
  // The length rows show that the console reports the converted number while the message quotes
  // the word as typed: -l 40000 prints -25536. That value is refused for being negative, whereas
  // 70000 wraps to 4464 and is merely cut to the maximum. Band 26 is the first one past the
  // accepted range.
  const FailureCase cases[] = {
      {{"-k", "-1"}, "", "Invalid Set Chosen: -1\n", false},
      {{"-x"}, "", "", true},
      {{"-f"}, "", "", true},
      {{"-r", "12000"}, "Sampling frequency = 12000.00 Hz\n\n",
       "Incorrect sampling frequency specified.\n\n", true},
      {{"-r", "-1"}, "Sampling frequency = -1.00 Hz\n\n", "", true},
      {{"-s", ""}, "", "Error opening mask input file:  !!\n", false},
      {{"-f", "-5"}, "Frame = -5 samples\n",
       "Invalid frame length: -f -5 (the frame length must be 1 to 4096 samples)\n", true},
      {{"-l", "40000"}, "FFT length = -25536 samples\n\n",
       "Invalid FFT length: -l 40000 (the FFT length must be 1 to 4096 samples)\n", true},
      {{"-b", "26"}, "", "Invalid first band: -b 26 (the first band must be 0 to 25)\n", true},
  };
  // What the words from words() print before the scan gets to the extra ones. In the two -r rows
  // the 8000 Hz line therefore still appears, followed by the line for the second rate.
  const std::string confirmations = "\nReference file:  " + ref_ + "\n" + "Evaluated file:  " +
                                    eval_ + "\n" + "Results text file: " + res_ + "\n" +
                                    "Sampling frequency = 8000.00 Hz\n\n";
  for (const FailureCase& c : cases) {
    // A console per case, in place of the fixture's shared one, keeps the output of earlier cases
    // out of the exact comparison below.
    Console console;
    std::vector<std::string> w = words("8000", c.extra);
    std::vector<const char*> argv;
    for (const std::string& s : w) argv.push_back(s.c_str());
    std::string label;
    for (const std::string& e : c.extra) label += e + " ";
    try {
      tarvik::parse_command_line(static_cast<int>(argv.size()), argv.data(), console.get());
      // Records the failure without leaving the loop, so the console check and the remaining cases
      // still run.
      ADD_FAILURE() << "no failure for " << label;
    } catch (const RunFailure& failure) {
      EXPECT_EQ(failure.console_text(), c.message) << label;
      EXPECT_EQ(failure.show_usage(), c.usage) << label;
    }
    // Placed after the try block so that it runs whether or not the call threw.
    EXPECT_EQ(console.text(), confirmations + c.printed) << label;
  }
}

}  // namespace
