// Start-up of the built tool, end to end: for each command line, the exact
// console output (banner included), the exit status and what became of the
// results file. Every run happens in a fresh scratch directory holding
//   ref.pcm, eval.pcm, vad.pcm, mask.pcm  empty files (no whole frame),
//   zero.pcm                              320 zero samples (two 8000 Hz frames),
//   old.txt                               a results file with earlier content,
//   dir/                                  a directory,
// so that file names in the messages are the short relative ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using tarvik_test::BinaryRun;
using tarvik_test::ScratchDir;

// The test puts this text in front of each case's console string, so the table leaves it out and
// even the run without arguments is expected to print it. The comparison is byte for byte, so the
// tool and this constant have to change together.
const std::string kBanner =
    "===================================================================\n"
    "Orvenda, V1.0\n"
    "-------------------------------------\n"
    "Energy gain per critical band, segmental SNR and log spectral\n"
    "distortion of an evaluated signal against its reference signal.\n"
    "This program is provided \"as is\", without warranty of any kind;\n"
    "its figures are meant for comparing processing stages, and the\n"
    "user alone is responsible for the conclusions drawn from them.\n"
    "===================================================================\n";

// The empty std::string at the front makes the chain string concatenation; two bare literals
// joined by + would be pointer addition and would not compile. In the table this text closes the
// runs refused for missing or unusable options, while a file that cannot be opened and an invalid
// band set end with their own message alone.
const std::string kUsage = std::string() +
    "Usage : tarvik  -i original_file  -o processed_file  -t results_file  -r Fs\n" +
    "[-v VAD file]\n" +
    "\n" +
    "    -i original_file  - reference binary file\n" +
    "    -o processed_file - evaluated binary file\n" +
    "    -t results_file   - results text file\n" +
    "    -r Fs             - sampling frequency [8000, 16000, 32000, 48000] in Hz\n\n" +
    "    -v VAD_file       - VAD Flag binary file (One 16 Bits Flag per Frame)\n";

// Written to old.txt before the run and used again to build the expected content, so the two
// cannot drift apart. The line end matters for the appending case, where the condensed line is
// expected to start on a line of its own.
const std::string kOldContent = "an earlier report\n";

// Confirmations of the usual options.
const std::string kRef = "\nReference file:  ref.pcm\n";
// The leading blank line belongs to the reference line, not to this one. Confirmations appear in
// the order of the options, so the cases join these pieces in command-line order, and a command
// line starting with -o begins with this text.
const std::string kEval = "Evaluated file:  eval.pcm\n";
const std::string kRes = "Results text file: res.txt\n";
const std::string kResOld = "Results text file: old.txt\n";
const std::string kZeroIn = "\nReference file:  zero.pcm\nEvaluated file:  zero.pcm\n";
// Two decimals in a field at least five wide: 8000 fills seven characters and gets no padding,
// whereas the expected text for a frequency of 0 has an extra space before 0.00.
const std::string kFs8k = "Sampling frequency = 8000.00 Hz\n\n";
// Follows the option order of std_args(), so a case that adds options there appends their messages
// to this string. Its parts must stay defined above it, because these constants are initialised in
// the order of their definitions.
const std::string kStd = kRef + kEval + kRes + kFs8k;

// Expected ahead of the usage text for a frequency that was given, is not negative and is not
// supported, such as 12000 or 0. A negative or missing frequency gives the usage text alone, and
// so does an unsupported one when a file option is missing too.
const std::string kIncorrectFs = "Incorrect sampling frequency specified.\n\n";

// l_fft is the length after the raise, stated by the case and not worked out here, so the
// expectation does not depend on the tool's arithmetic. With band set 0 at 8000 Hz, -l 128 is
// expected to give 160; with -l 4 and the default set the message still appears although the
// length stays 4.
std::string raise_message(int l_fft) {
  return "Warning!!: l_fft too short, (unsufficient frequency resolution)\n"
         "\t\tl_fft set to the length of " + std::to_string(l_fft) + " samples\n\n";
}

// What a completed run prints after start-up: one progress line per frame
// (each ending in a carriage return), the closing message and the final
// line end.
std::string run_tail(int frames) {
  std::string text;
  for (int f = 0; f < frames; ++f) {
    // The longest int has 11 characters; with seven characters of text, the carriage return and
    // the terminator that makes 20 bytes, so nothing is cut off.
    char line[32];
    std::snprintf(line, sizeof line, " Frame:%6d\r", f);
    text += line;
  }
  return text + "\n Done.\n\n" + "\n";
}

// Extra words go after the usual ones because order counts: confirmations are printed as the
// options are scanned, and of a repeated -t, -r or -f the last one decides. head is taken by
// value, so the caller's braced list becomes a vector that can be extended and handed back.
std::vector<std::string> with(std::vector<std::string> head,
                              const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The usual command line on the empty signal files.
std::vector<std::string> std_args(const std::vector<std::string>& extra = {}) {
  return with({"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", "8000"}, extra);
}
// The same with the results going to old.txt.
std::vector<std::string> old_args(const std::vector<std::string>& extra = {}) {
  // Since old.txt already has content, a refused run through this helper can show that the earlier
  // report survives unchanged. res.txt cannot show that, because it starts out absent and is left
  // empty by the same refusals.
  return with({"-i", "ref.pcm", "-o", "eval.pcm", "-t", "old.txt", "-r", "8000"}, extra);
}
// Two frames of silence at 8000 Hz, condensed result.
std::vector<std::string> zero_args(const std::vector<std::string>& extra = {}) {
  // Without a length option the 320 samples make two frames of 160. -m selects the condensed
  // result, whose expected text is a constant, while the band report would repeat the command line
  // of the case.
  return with({"-i", "zero.pcm", "-o", "zero.pcm", "-t", "res.txt", "-r", "8000", "-m"}, extra);
}

// Names the expected end state of a results file; the switch in the test body turns it into exact
// content, so a new state needs a branch there or its expected text stays empty. kAbsent and
// kEmpty are kept apart because they tell whether the scan had opened the -t file before the run
// ended.
enum class Results {
  kAbsent,          // never created
  kEmpty,           // created, nothing written
  kOld,             // old.txt exactly as it was
  kReportAll,       // the band report of a run without a measured frame
  kReportActive,    // the same with a VAD file
  kZeroLine,        // the condensed line of silent or frameless runs
  kOldThenZeroLine  // old.txt with the condensed line appended
};

// name is relative to the scratch directory. A file that no entry names goes unchecked, so a case
// that wants to prove a file was not created has to list it as kAbsent.
struct FileCheck {
  std::string name;
  Results state;
};

struct StartupCase {
  // Becomes the last part of the test name, so it has to be unique in the table and made of
  // letters, digits or underscores, or the framework refuses the suite.
  std::string label;
  std::vector<std::string> args;
  std::string console;  // everything after the banner
  // 0 for a run that completes, 1 for one the tool ends early; the table has no other value. A
  // failure around the tool shows up differently, as 127 when the binary cannot be started and -1
  // when a signal ends it.
  int status;
  std::vector<FileCheck> files;
};

// Found by the test framework through argument-dependent lookup, which is why it sits in the
// namespace of StartupCase. Without it, a failing case would be shown as a dump of the object's
// raw bytes.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.label; }

const std::string kZeroLine = "  0.00,\t0.000000,\t0.000000\n";

// The band report when no frame was counted: command-line echo, frame
// selection line and separator, no band line.
std::string no_frame_report(const std::vector<std::string>& args, bool vad) {
  // The echo starts with the program path. It matches wherever the build puts the binary, because
  // the child gets its argv[0] from the same function.
  std::string text = tarvik_test::binary_path() + " ";
  // A space follows each word, the last one included, and nothing is quoted. An empty word
  // therefore adds just its space: a command line ending in -w and an empty word is echoed with
  // two spaces between -w and the line end.
  for (const std::string& a : args) text += a + " ";
  text += "\n";
  text += vad ? "For Only ACTIVE Frames\n" : "For all Frames\n";
  text += "\n" + std::string(110, '-') + "\n\n";
  return text;
}

// Builds the table. Rows that combine two mistakes pin the order of the checks: a missing file
// comes before a bad frequency, that before a bad frame length, then the FFT length, then the
// first band. Reordering those checks in the tool changes which message these rows see.
std::vector<StartupCase> startup_cases() {
  // Shared endings for the runs that stop early. An option error before -t leaves the file absent,
  // one after it leaves the file created and empty: -k -1 as the first option expects res_absent,
  // while -k 6 after the usual options expects res_empty.
  const std::vector<FileCheck> res_absent = {{"res.txt", Results::kAbsent}};
  const std::vector<FileCheck> res_empty = {{"res.txt", Results::kEmpty}};
  const std::vector<FileCheck> res_report = {{"res.txt", Results::kReportAll}};
  const std::vector<FileCheck> res_zero = {{"res.txt", Results::kZeroLine}};
  const std::vector<FileCheck> old_kept = {{"old.txt", Results::kOld}};

  // Lengths and the first band keep the low 16 bits, signed: 65636 becomes 100, 40000 becomes
  // 40000 - 65536 = -25536, 65562 becomes 26. -w keeps 32 bits: 65736 is above 200 and warns,
  // 4294967496 = 2^32 + 200 becomes 200 and does not, and an empty word counts as 0 and warns
  // about the minimum. Frame counts drop the remainder: 320 samples hold three frames of 100. With
  // 40-sample frames and a 160-sample window, reading 60 samples ahead leaves 260, so six frames.
  return {
      // Too few words: the usage text before any option is looked at.
      {"NoArguments", {}, kUsage, 1, res_absent},
      {"ThreeWords", {"-i", "ref.pcm", "-o"}, kUsage, 1, res_absent},
      // Four words are scanned; the missing results file fails after the scan.
      {"FourWordsScannedThenUsage", {"-i", "ref.pcm", "-o", "eval.pcm"},
       kRef + kEval + kUsage, 1, res_absent},

      // Option scan.
      {"MissingArgumentAtEnd", {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r"},
       kRef + kEval + kRes + kUsage, 1, res_empty},
      {"BareWordWhereOptionExpected",
       {"-i", "ref.pcm", "eval.pcm", "-t", "res.txt", "-r", "8000"}, kRef + kUsage, 1,
       res_absent},
      {"LoneDash", {"-i", "ref.pcm", "-", "-o", "eval.pcm", "-t", "res.txt", "-r", "8000"},
       kRef + kUsage, 1, res_absent},
      {"LetterOutsideTable",
       {"-i", "ref.pcm", "-x", "1", "-o", "eval.pcm", "-t", "res.txt", "-r", "8000"},
       kRef + kUsage, 1, res_absent},
      {"UpperCaseLetter", std_args({"-D", "1"}), kStd + kUsage, 1, res_empty},
      {"FurtherCharactersOfOptionWordIgnored",
       {"-input", "ref.pcm", "-output", "eval.pcm", "-tx", "res.txt", "-rate", "8000"},
       kStd + run_tail(0), 0, res_report},
      {"ArgumentMayBeginWithDash",
       {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-f", "-r", "-r", "8000"},
       kRef + kEval + kRes + "Frame = 0 samples\n" + kFs8k + run_tail(0), 0, res_report},
      {"ReferenceOptionAsLastWord",
       {"-o", "eval.pcm", "-t", "res.txt", "-r", "8000", "-i"},
       "Evaluated file:  eval.pcm\n" + kRes + kFs8k + kUsage, 1, res_empty},
      {"ReferenceEmptyWord", {"-i", "", "-o", "eval.pcm", "-t", "res.txt", "-r", "8000"},
       kUsage, 1, res_absent},
      {"EvaluatedEmptyWord", {"-i", "ref.pcm", "-o", "", "-t", "res.txt", "-r", "8000"},
       kRef + kUsage, 1, res_absent},
      {"ResultsEmptyWord", {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "", "-r", "8000"},
       kRef + kEval + kUsage, 1, res_absent},
      {"VadEmptyWord", std_args({"-v", ""}), kStd + kUsage, 1, res_empty},
      {"MaskEmptyWordFailsToOpen", std_args({"-s", ""}),
       kStd + "Error opening mask input file:  !!\n", 1, res_empty},
      {"CondensedFlagInMiddleTakesNoArgument",
       {"-i", "ref.pcm", "-m", "-o", "eval.pcm", "-t", "res.txt", "-r", "8000"},
       kStd + run_tail(0), 0, res_zero},
      {"VadAndMaskConfirmations", std_args({"-v", "vad.pcm", "-s", "mask.pcm"}),
       kStd + "VAD File:  vad.pcm\n\n" + "Mask file:  mask.pcm\n\n" + run_tail(0), 0,
       {{"res.txt", Results::kReportActive}}},

      // Files that cannot be opened.
      {"MissingReference",
       {"-i", "missing.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", "8000"},
       "Error opening reference input file: missing.pcm !!\n", 1, res_absent},
      {"MissingEvaluated",
       {"-i", "ref.pcm", "-o", "missing.pcm", "-t", "res.txt", "-r", "8000"},
       kRef + "Error opening evaluated input file: missing.pcm !!\n", 1, res_absent},
      {"ResultsInMissingDirectory",
       {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "nodir/res.txt", "-r", "8000"},
       kRef + kEval + "Error opening results text file: nodir/res.txt !!\n", 1, res_absent},
      {"MissingVad", std_args({"-v", "missing.pcm"}),
       kStd + "Error opening VAD input file: missing.pcm !!\n", 1, res_empty},
      {"MissingMask", std_args({"-s", "missing.pcm"}),
       kStd + "Error opening mask input file: missing.pcm !!\n", 1, res_empty},
      {"DirectoryAsReference", {"-i", "dir", "-o", "eval.pcm", "-t", "res.txt", "-r", "8000"},
       "Error opening reference input file: dir !!\n", 1, res_absent},
      {"DirectoryAsEvaluated", {"-i", "ref.pcm", "-o", "dir", "-t", "res.txt", "-r", "8000"},
       kRef + "Error opening evaluated input file: dir !!\n", 1, res_absent},
      {"DirectoryAsResults", {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "dir", "-r", "8000"},
       kRef + kEval + "Error opening results text file: dir !!\n", 1, res_absent},
      {"DirectoryAsVad", std_args({"-v", "dir"}),
       kStd + "Error opening VAD input file: dir !!\n", 1, res_empty},
      {"DirectoryAsMask", std_args({"-s", "dir"}),
       kStd + "Error opening mask input file: dir !!\n", 1, res_empty},

      // Results file: opened for appending; the last -t wins.
      {"ResultsGivenTwice",
       {"-i", "zero.pcm", "-o", "zero.pcm", "-t", "first.txt", "-t", "second.txt", "-r",
        "8000", "-m"},
       kZeroIn + "Results text file: first.txt\n" + "Results text file: second.txt\n" + kFs8k +
           run_tail(2),
       0, {{"first.txt", Results::kEmpty}, {"second.txt", Results::kZeroLine}}},
      {"ResultsAppended",
       {"-i", "zero.pcm", "-o", "zero.pcm", "-t", "old.txt", "-r", "8000", "-m"},
       kZeroIn + kResOld + kFs8k + run_tail(2), 0, {{"old.txt", Results::kOldThenZeroLine}}},

      // Frame length.
      {"FrameClampWarningHasNoLineEnd",
       {"-i", "ref.pcm", "-f", "4097", "-o", "eval.pcm", "-t", "res.txt", "-r", "8000"},
       kRef + "Warning!!: l_frame has been set to its maximum allowed length of 4096 samples!" +
           kEval + kRes + kFs8k + run_tail(0),
       0, res_report},
      {"FrameLow16Bits", zero_args({"-f", "65636"}),
       kZeroIn + kRes + kFs8k + "Frame = 100 samples\n" + run_tail(3), 0, res_zero},
      {"FrameZeroTakesDefault", zero_args({"-f", "0"}),
       kZeroIn + kRes + kFs8k + "Frame = 0 samples\n" + run_tail(2), 0, res_zero},
      {"LaterFrameLengthReplacesEarlier", zero_args({"-f", "100", "-f", "160"}),
       kZeroIn + kRes + kFs8k + "Frame = 100 samples\n" + "Frame = 160 samples\n" + run_tail(2),
       0, res_zero},

      // FFT length.
      {"FftLow16BitsZeroActsAsAbsent", zero_args({"-l", "65536"}),
       kZeroIn + kRes + kFs8k + "FFT length = 0 samples\n\n" + run_tail(2), 0, res_zero},
      {"BothClampWarnings",
       {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-f", "4097", "-l", "4097", "-r",
        "8000"},
       kRef + kEval + kRes +
           "Warning!!: l_frame has been set to its maximum allowed length of 4096 samples!" +
           "Warning!!: l_fft has been set to its maximum allowed length of 4096 samples!" + kFs8k +
           run_tail(0),
       0, res_report},
      {"LengthsAtLimitNotClamped", std_args({"-f", "4096", "-l", "4096"}),
       kStd + "Frame = 4096 samples\n" + "FFT length = 4096 samples\n\n" + run_tail(0), 0,
       res_report},

      // Worst-case length: whole 32-bit value, warnings in command-line order.
      {"WorstCaseLengthWarnings",
       std_args({"-w", "500", "-w", "5", "-w", "-3", "-w", "20", "-w", "200", "-w", "65736",
                 "-w", "4294967496", "-w", ""}),
       kStd + "Warning!!: Worst Case Computation Length Set to Maximum of 200 Frames!\n" +
           "Warning!!: Worst Case Computation Length Set to Minimum of 20 Frames!\n" +
           "Warning!!: Worst Case Computation Length Set to Minimum of 20 Frames!\n" +
           "Warning!!: Worst Case Computation Length Set to Maximum of 200 Frames!\n" +
           "Warning!!: Worst Case Computation Length Set to Minimum of 20 Frames!\n" +
           run_tail(0),
       0, res_report},

      // Band set.
      {"BandSetSix", std_args({"-k", "6"}), kStd + "Invalid Set Chosen: 6\n", 1, res_empty},
      {"BandSetMinusOneEndsAtOnce",
       {"-k", "-1", "-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", "8000"},
       "Invalid Set Chosen: -1\n", 1, res_absent},
      // abc converts to 0: set 0, whose 100 Hz first band needs 160 samples.
      {"BandSetWordWithoutDigitsIsSetZero", std_args({"-k", "abc", "-l", "128"}),
       kStd + "FFT length = 128 samples\n\n" + raise_message(160) + run_tail(0), 0, res_report},
      {"DefaultLengthsNeverRaised",
       {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", "48000", "-k", "5"},
       kRef + kEval + kRes + "Sampling frequency = 48000.00 Hz\n\n" + run_tail(0), 0,
       res_report},

      // Sampling frequency.
      {"FsWithDecimalPoint",
       {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", "16000.0"},
       kRef + kEval + kRes + "Sampling frequency = 16000.00 Hz\n\n" + run_tail(0), 0,
       res_report},
      {"FsWithExponent", {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", "1.6e4"},
       kRef + kEval + kRes + "Sampling frequency = 16000.00 Hz\n\n" + run_tail(0), 0,
       res_report},
      {"FsWithTrailingUnit",
       {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", "16000Hz"},
       kRef + kEval + kRes + "Sampling frequency = 16000.00 Hz\n\n" + run_tail(0), 0,
       res_report},
      {"FsRoundingToAcceptedFloat",
       {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", "16000.0001"},
       kRef + kEval + kRes + "Sampling frequency = 16000.00 Hz\n\n" + run_tail(0), 0,
       res_report},
      // The single-precision neighbours of 8000 are 2^-11 apart: 8000.0002
      // rounds to 8000, 8000.0003 to the next float up.
      {"FsBelowHalfStepAccepted", std_args({"-r", "8000.0002"}),
       kStd + "Sampling frequency = 8000.00 Hz\n\n" + run_tail(0), 0, res_report},
      {"FsAboveHalfStepRejected", std_args({"-r", "8000.0003"}),
       kStd + "Sampling frequency = 8000.00 Hz\n\n" + kIncorrectFs + kUsage, 1, res_empty},
      {"FsUnsupportedLeavesResultsCreatedEmpty",
       {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", "12000"},
       kRef + kEval + kRes + "Sampling frequency = 12000.00 Hz\n\n" + kIncorrectFs + kUsage, 1,
       res_empty},
      {"FsZero", {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", "0"},
       kRef + kEval + kRes + "Sampling frequency =  0.00 Hz\n\n" + kIncorrectFs + kUsage, 1,
       res_empty},
      {"FsEmptyWordIsZero", {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", ""},
       kRef + kEval + kRes + "Sampling frequency =  0.00 Hz\n\n" + kIncorrectFs + kUsage, 1,
       res_empty},
      {"FsNegativeUsageAlone",
       {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", "-8000"},
       kRef + kEval + kRes + "Sampling frequency = -8000.00 Hz\n\n" + kUsage, 1, res_empty},
      {"FsMissingUsageAlone", {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt"},
       kRef + kEval + kRes + kUsage, 1, res_empty},
      {"LaterFsReplacesEarlier", std_args({"-r", "12000", "-r", "8000"}),
       kStd + "Sampling frequency = 12000.00 Hz\n\n" + kFs8k + run_tail(0), 0, res_report},
      {"EvaluatedMissingUsageAlone", {"-i", "ref.pcm", "-t", "res.txt", "-r", "8000"},
       kRef + kRes + kFs8k + kUsage, 1, res_empty},
      // A missing file is reported before an unsupported frequency.
      {"MissingFileBeforeBadFs", {"-i", "ref.pcm", "-t", "res.txt", "-r", "12000"},
       kRef + kRes + "Sampling frequency = 12000.00 Hz\n\n" + kUsage, 1, res_empty},

      // Lengths and band numbers the run cannot use.
      {"NegativeFrameLength", old_args({"-f", "-5"}),
       kRef + kEval + kResOld + kFs8k + "Frame = -5 samples\n" +
           "Invalid frame length: -f -5 (the frame length must be 1 to 4096 samples)\n" + kUsage,
       1, old_kept},
      {"FrameLengthNegativeAfterLow16Bits", std_args({"-f", "40000"}),
       kStd + "Frame = -25536 samples\n" +
           "Invalid frame length: -f 40000 (the frame length must be 1 to 4096 samples)\n" +
           kUsage,
       1, res_empty},
      {"NegativeFftLength", old_args({"-l", "-1"}),
       kRef + kEval + kResOld + kFs8k + "FFT length = -1 samples\n\n" +
           "Invalid FFT length: -l -1 (the FFT length must be 1 to 4096 samples)\n" + kUsage,
       1, old_kept},
      {"FirstBandAboveTable", old_args({"-b", "26"}),
       kRef + kEval + kResOld + kFs8k +
           "Invalid first band: -b 26 (the first band must be 0 to 25)\n" + kUsage,
       1, old_kept},
      {"FirstBandNegative", std_args({"-b", "-1"}),
       kStd + "Invalid first band: -b -1 (the first band must be 0 to 25)\n" + kUsage, 1,
       res_empty},
      {"FirstBandAboveTableAfterLow16Bits", std_args({"-b", "65562"}),
       kStd + "Invalid first band: -b 65562 (the first band must be 0 to 25)\n" + kUsage, 1,
       res_empty},
      // 65561 is 25 in 16 bits; the last band takes any value.
      {"FirstBand25AndAnyLastBandAccepted", std_args({"-b", "65561", "-c", "-7", "-c", "40000"}),
       kStd + run_tail(0), 0, res_report},
      // Frame length first, then FFT length, then first band; the message
      // quotes the word of the occurrence that counts.
      {"RejectionOrderAndLastWord",
       std_args({"-f", "-5", "-l", "-1", "-b", "26", "-f", "40000"}),
       kStd + "Frame = -5 samples\n" + "FFT length = -1 samples\n\n" +
           "Frame = -25536 samples\n" +
           "Invalid frame length: -f 40000 (the frame length must be 1 to 4096 samples)\n" +
           kUsage,
       1, res_empty},
      {"FftRejectedBeforeFirstBand", std_args({"-b", "-1", "-l", "40000"}),
       kStd + "FFT length = -25536 samples\n\n" +
           "Invalid FFT length: -l 40000 (the FFT length must be 1 to 4096 samples)\n" + kUsage,
       1, res_empty},
      {"BadFsBeforeNegativeLength", std_args({"-f", "-5", "-r", "12000"}),
       kStd + "Frame = -5 samples\n" + "Sampling frequency = 12000.00 Hz\n\n" + kIncorrectFs +
           kUsage,
       1, res_empty},
      {"MissingFileBeforeNegativeLength", {"-i", "ref.pcm", "-r", "8000", "-f", "-5"},
       kRef + kFs8k + "Frame = -5 samples\n" + kUsage, 1, res_absent},

      // Raise of a too short FFT length.
      {"RaiseToSetZeroThreshold", std_args({"-k", "0", "-l", "128"}),
       kStd + "FFT length = 128 samples\n\n" + raise_message(160) + run_tail(0), 0, res_report},
      {"RaiseKeepsValueWhenTruncationEqualsIt", std_args({"-l", "4"}),
       kStd + "FFT length = 4 samples\n\n" + raise_message(4) + run_tail(0), 0, res_report},
      {"NoRaiseJustAboveThreshold", std_args({"-l", "5"}),
       kStd + "FFT length = 5 samples\n\n" + run_tail(0), 0, res_report},
      {"RaiseSetThreeAt48000",
       {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "res.txt", "-r", "48000", "-k", "3", "-l", "8"},
       kRef + kEval + kRes + "Sampling frequency = 48000.00 Hz\n\n" +
           "FFT length = 8 samples\n\n" + raise_message(12) + run_tail(0),
       0, res_report},
      // The raised window (160) is what the analysis uses: 40-sample frames
      // then read 60 samples ahead, leaving six whole frames of the 320.
      {"RaisedLengthDrivesAnalysis", zero_args({"-k", "0", "-f", "40", "-l", "100"}),
       kZeroIn + kRes + kFs8k + "Frame = 40 samples\n" + "FFT length = 100 samples\n\n" +
           raise_message(160) + run_tail(6),
       0, res_zero},
  };
}

class StartupOutputTest : public ::testing::TestWithParam<StartupCase> {};

// Prepares the directory, runs the tool once to its end, then checks console, status and files in
// that order. Standard error is collected in run.err but not compared. Cases share no state, so
// they do not depend on the order in which they run.
TEST_P(StartupOutputTest, ConsoleStatusAndResultsFile) {
  const StartupCase& c = GetParam();
  // Declared before anything that uses its paths; its destructor removes the files even when an
  // ASSERT below leaves the test early.
  ScratchDir dir;
  for (const char* name : {"ref.pcm", "eval.pcm", "vad.pcm", "mask.pcm"}) {
    tarvik_test::write_bytes(dir.file(name), "");
  }
  tarvik_test::write_pcm16(dir.file("zero.pcm"), std::vector<int16_t>(320, 0));
  tarvik_test::write_bytes(dir.file("old.txt"), kOldContent);
  std::filesystem::create_directory(dir.file("dir"));

  tarvik_test::RunConditions in_dir;
  // Relative names on the command line resolve against this directory, so messages hold no random
  // path and results land here. The child changes directory before it starts the binary, so
  // binary_path() has to be absolute.
  in_dir.cwd = dir.path();
  const BinaryRun run = tarvik_test::run_binary(c.args, in_dir);

  // EXPECT and not ASSERT, so that a wrong console text does not hide a wrong status or file.
  EXPECT_EQ(run.out, kBanner + c.console);
  EXPECT_EQ(run.status, c.status);
  for (const FileCheck& f : c.files) {
    const std::string path = dir.file(f.name);
    if (f.state == Results::kAbsent) {
      EXPECT_FALSE(tarvik_test::file_exists(path)) << f.name;
      continue;
    }
    // Has to stop the test: read_file() returns an empty text for a file that does not exist, so
    // the comparison below could not tell a missing file from kEmpty.
    ASSERT_TRUE(tarvik_test::file_exists(path)) << f.name;
    std::string expected;
    switch (f.state) {
      // kAbsent has already left the loop pass above and is listed to keep the switch complete;
      // kEmpty keeps the empty string.
      case Results::kAbsent:
      case Results::kEmpty: break;
      case Results::kOld: expected = kOldContent; break;
      case Results::kReportAll: expected = no_frame_report(c.args, false); break;
      case Results::kReportActive: expected = no_frame_report(c.args, true); break;
      case Results::kZeroLine: expected = kZeroLine; break;
      // Earlier content first: this fails if the tool truncates the file or writes at its start.
      case Results::kOldThenZeroLine: expected = kOldContent + kZeroLine; break;
    }
    EXPECT_EQ(tarvik_test::read_file(path), expected) << f.name;
  }
}

// Test names come out as CommandLines/StartupOutputTest.ConsoleStatusAndResultsFile/NoArguments,
// so one case can be picked with a filter on its label.
INSTANTIATE_TEST_SUITE_P(CommandLines, StartupOutputTest, ::testing::ValuesIn(startup_cases()),
                         [](const ::testing::TestParamInfo<StartupCase>& param_info) {
                           return param_info.param.label;
                         });

}  // namespace
