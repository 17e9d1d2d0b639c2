// End-to-end runs of the built tool on small generated signal files: the
// frame loop's console output, the band report and the condensed line, byte
// for byte.
//
// Most runs use one fixture: frames that are a single impulse of amplitude A
// at their first sample. With the window length equal to the frame length
// the windowed frame is the one value v = A * ham_win[0] followed by zeros,
// and its packed spectrum is flat: every Re entry is v, every Im entry 0, so
// the bin power is v^2 below the Nyquist bin and 2 v^2 at it (where Re and
// Im are the same element), and a figure that goes wrong in one bin or one
// rounding shows plainly. Their expected lines come from the independent
// model in tools/crosscheck, run once on the same files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sndfile.h>

#include "run/progress_line.h"
#include "test_support.h"

namespace {

using tarvik_test::BinaryRun;
using tarvik_test::read_file;
using tarvik_test::run_binary;
using tarvik_test::ScratchDir;
using tarvik_test::write_bytes;
using tarvik_test::write_pcm16;

using Samples = std::vector<int16_t>;
using Args = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Console output

// Everything printed after the sampling-frequency confirmation, which the
// runs below keep as the last start-up line.
std::string after_startup(const std::string& out) {
  const size_t at = out.find("Sampling frequency = ");
  if (at == std::string::npos) return "<no sampling frequency line>";
  const size_t end = out.find("\n\n", at);
  if (end == std::string::npos) return "<sampling frequency line unterminated>";
  return out.substr(end + 2);
}

// " Frame:" with the frame number right-aligned in six characters and a
// carriage return, for frames 0 .. frames - 1.
std::string progress(int frames) {
  std::string text;
  for (int i = 0; i < frames; ++i) {
    const std::string number = std::to_string(i);
    text += " Frame:" + std::string(6 - number.size(), ' ') + number + "\r";
  }
  return text;
}

const std::string kDone = "\n Done.\n\n";

// The loop output of a completed run: progress lines, the closing message
// and the final line end.
std::string completed(int frames) { return progress(frames) + kDone + "\n"; }

const std::string kVadShort =
    "Warning: execution terminated caused by missing data in the VAD file:\n";
const std::string kMaskShort =
    "Warning: execution terminated caused by missing data in the mask file:\n"
    "         the mask file must have the same length as the Noise suppressed output!";
const std::string kNoBinWarning =
    "Warning!!: the band range of the log spectral distortion holds no frequency bin; its "
    "figures are written as nan\n";

// ---------------------------------------------------------------------------
// Band report

std::string echo_line(const Args& args) {
  std::string line = tarvik_test::binary_path() + " ";
  for (const std::string& a : args) line += a + " ";
  return line + "\n";
}

const std::string kSeparator = "\n" + std::string(110, '-') + "\n\n";

std::string band_report(const Args& args, bool vad_given, const std::string& band_lines) {
  return echo_line(args) + "For " + (vad_given ? "Only ACTIVE" : "all") + " Frames\n" +
         band_lines + kSeparator;
}

// Ratio 1 in a band: 10 log10(1 + 0.00001) dB and no change in per cent, the
// lines of band set 1 as the independent model in tools/crosscheck writes
// them for identical signals.
const std::string kRatioOneBand0 =
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) = +0.000043 dB (  +0.00%)\n";
const std::string kRatioOneBand1At8k =
    "Ener Ratio (Out/In) for critical band  1 ( 3750 Hz -  4000 Hz) = +0.000043 dB (  +0.00%)\n";
const std::string kRatioOneBand1At16k =
    "Ener Ratio (Out/In) for critical band  1 ( 3750 Hz -  7300 Hz) = +0.000043 dB (  +0.00%)\n";
const std::string kRatioOneBand2At16k =
    "Ener Ratio (Out/In) for critical band  2 ( 7300 Hz -  8000 Hz) = +0.000043 dB (  +0.00%)\n";
// Both bands of set 1 at 8000 Hz.
const std::string kRatioOne8k = kRatioOneBand0 + kRatioOneBand1At8k;

// ---------------------------------------------------------------------------
// The impulse fixture

// The rates the impulse fixture runs at, with their default 20 ms frames.
struct Layout {
  const char* fs;
  int l_frame;
};

const Layout k8k = {"8000", 160};
const Layout k16k = {"16000", 320};

struct ImpulseFrame {
  int ref;
  int eval;
};

// Samples of consecutive frames, each an impulse at its first sample.
Samples impulse_signal(const std::vector<int>& amplitudes, int l_frame) {
  Samples s;
  for (int a : amplitudes) {
    s.push_back(static_cast<int16_t>(a));
    s.insert(s.end(), static_cast<size_t>(l_frame - 1), 0);
  }
  return s;
}

void write_impulse_files(const std::vector<ImpulseFrame>& frames, int l_frame,
                         const std::string& ref_path, const std::string& eval_path) {
  std::vector<int> ref, eval;
  for (const ImpulseFrame& f : frames) {
    ref.push_back(f.ref);
    eval.push_back(f.eval);
  }
  write_pcm16(ref_path, impulse_signal(ref, l_frame));
  write_pcm16(eval_path, impulse_signal(eval, l_frame));
}

// Band lines and condensed lines of impulse fixtures, from the independent
// model in tools/crosscheck run on the same files.
const std::string kSilentEvaluated8k =
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) =-15.227342 dB ( -97.00%)\n"
    "Ener Ratio (Out/In) for critical band  1 ( 3750 Hz -  4000 Hz) =-15.738686 dB ( -97.33%)\n";
const std::string kSilentEvaluated16k =
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) =-21.243602 dB ( -99.25%)\n"
    "Ener Ratio (Out/In) for critical band  1 ( 3750 Hz -  7300 Hz) =-21.243602 dB ( -99.25%)\n"
    "Ener Ratio (Out/In) for critical band  2 ( 7300 Hz -  8000 Hz) =-21.428185 dB ( -99.28%)\n";
const std::string kSilentReference8k =
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) =+44.771214 dB "
    "(+2999901.29%)\n"
    "Ener Ratio (Out/In) for critical band  1 ( 3750 Hz -  4000 Hz) =+45.282740 dB "
    "(+3374901.45%)\n";
// Frames {1000, 700} and {3000, 1000} at 8000 Hz.
const std::string kFramesZeroAndTwo8k =
    "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) = -8.267846 dB ( -85.10%)\n"
    "Ener Ratio (Out/In) for critical band  1 ( 3750 Hz -  4000 Hz) = -8.267846 dB ( -85.10%)\n";
const std::string kFramesZeroAndTwoCondensed8k = "  6.60,\t6.288788,\t6.288788\n";

// ---------------------------------------------------------------------------
// Other signals

// A deterministic noise-like signal within +-8000, so that doubling it stays
// within 16 bits; every band of it carries far more than the floor.
Samples noise_signal(size_t n) {
  Samples s(n);
  uint32_t state = 12345u;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    s[i] = static_cast<int16_t>(static_cast<int>((state >> 16) % 16001u) - 8000);
  }
  return s;
}

Samples constant_frames(const std::vector<int>& values, int l_frame) {
  Samples s;
  for (int v : values) s.insert(s.end(), static_cast<size_t>(l_frame), static_cast<int16_t>(v));
  return s;
}

// Files of one run in a fresh directory.
struct RunFiles {
  ScratchDir dir;
  std::string ref = dir.file("ref.pcm");
  std::string eval = dir.file("eval.pcm");
  std::string results = dir.file("results.txt");
  std::string vad = dir.file("vad.pcm");
  std::string mask = dir.file("mask.pcm");

  // -i ref -o eval -t results, then `before`, then -r fs, then `after`.
  Args args(const std::string& fs, const Args& before = {}, const Args& after = {}) const {
    Args a = {"-i", ref, "-o", eval, "-t", results};
    a.insert(a.end(), before.begin(), before.end());
    a.push_back("-r");
    a.push_back(fs);
    a.insert(a.end(), after.begin(), after.end());
    return a;
  }
};

const std::string kEarlier = "an earlier report\n";

// ---------------------------------------------------------------------------
// Band report

struct IdenticalCase {
  const char* name;
  const char* fs;
  int l_frame;
  bool silent;
  std::string band_lines;
};

TEST(RunOutput, IdenticalFilesGiveRatioOneInEveryBand) {
  const std::string three_bands_16k = kRatioOneBand0 + kRatioOneBand1At16k + kRatioOneBand2At16k;
  const IdenticalCase cases[] = {
      {"noise at 8000 Hz: two bands, the second ending at Fs/2", "8000", 160, false,
       kRatioOne8k},
      {"noise at 16000 Hz: three bands", "16000", 320, false, three_bands_16k},
      {"both silent at 8000 Hz: every mean floored", "8000", 160, true, kRatioOne8k},
      {"both silent at 16000 Hz", "16000", 320, true, three_bands_16k},
  };
  for (const IdenticalCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunFiles files;
    const size_t n = static_cast<size_t>(4 * c.l_frame);
    const Samples signal = c.silent ? Samples(n, 0) : noise_signal(n);
    write_pcm16(files.ref, signal);
    write_pcm16(files.eval, signal);
    const Args args = files.args(c.fs);
    const BinaryRun run = run_binary(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(after_startup(run.out), completed(4));
    EXPECT_EQ(read_file(files.results), band_report(args, false, c.band_lines));
  }
}

TEST(RunOutput, DoubledEvaluatedGivesRatioFour) {
  RunFiles files;
  const Samples ref = noise_signal(3 * 320);
  Samples eval = ref;
  for (int16_t& s : eval) s = static_cast<int16_t>(2 * s);
  write_pcm16(files.ref, ref);
  write_pcm16(files.eval, eval);
  const Args args = files.args("16000");
  const BinaryRun run = run_binary(args);
  EXPECT_EQ(run.status, 0);
  // 10 log10(4 + 0.00001) and +300 per cent in every band.
  const std::string figures = " = +6.020611 dB (+300.00%)\n";
  const std::string lines =
      "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz)" + figures +
      "Ener Ratio (Out/In) for critical band  1 ( 3750 Hz -  7300 Hz)" + figures +
      "Ener Ratio (Out/In) for critical band  2 ( 7300 Hz -  8000 Hz)" + figures;
  EXPECT_EQ(read_file(files.results), band_report(args, false, lines));
}

// One signal silent against impulse frames: the silent side gets exactly
// ENER_FLOOR per counted frame. The louder reference shows the Nyquist rule
// in the last band (one bin of 2 v^2 among the bins of v^2); the silent
// reference makes the ratio large, so the per-cent figure shows the floor's
// single-precision value to eleven digits.
TEST(RunOutput, SilentSideGetsTheFloorInEveryCountedFrame) {
  struct Case {
    const char* name;
    const Layout* layout;
    std::vector<ImpulseFrame> frames;
    std::string band_lines;
  };
  const Case cases[] = {
      {"silent evaluated at 8000 Hz", &k8k, {{1000, 0}, {1000, 0}, {1000, 0}}, kSilentEvaluated8k},
      {"silent evaluated at 16000 Hz", &k16k, {{4000, 0}, {4000, 0}}, kSilentEvaluated16k},
      {"silent reference at 8000 Hz", &k8k, {{0, 30000}, {0, 30000}, {0, 30000}},
       kSilentReference8k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFiles files;
    write_impulse_files(c.frames, c.layout->l_frame, files.ref, files.eval);
    const Args args = files.args(c.layout->fs);
    const BinaryRun run = run_binary(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(after_startup(run.out), completed(static_cast<int>(c.frames.size())));
    EXPECT_EQ(read_file(files.results),
              band_report(args, false, c.band_lines));
  }
}

// With -b 2 the walk still starts at band 0 but from bin 234: bands 0 and 1
// take no bin and get the floor on both sides (ratio 1), band 2 takes bins
// 234 to 256, the last one the Nyquist bin.
TEST(RunOutput, FirstBandTwoLeavesTheLowerBandsAtTheFloor) {
  RunFiles files;
  const std::vector<ImpulseFrame> frames = {{4000, 0}, {4000, 0}};
  write_impulse_files(frames, 320, files.ref, files.eval);
  const Args args = files.args("16000", {}, {"-b", "2"});
  const BinaryRun run = run_binary(args);
  EXPECT_EQ(run.status, 0);
  // Bands 0 and 1 are exactly 1; band 2 is the one of the full run.
  const std::string lines =
      "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) = +0.000043 dB "
      "(  +0.00%)\n"
      "Ener Ratio (Out/In) for critical band  1 ( 3750 Hz -  7300 Hz) = +0.000043 dB "
      "(  +0.00%)\n"
      "Ener Ratio (Out/In) for critical band  2 ( 7300 Hz -  8000 Hz) =-21.428185 dB "
      "( -99.28%)\n";
  EXPECT_EQ(read_file(files.results), band_report(args, false, lines));
}

// At 8000 Hz with 32-sample frames the bins are 250 Hz apart: band 0 of set 1
// (up to 3750 Hz) takes bins 1 to 15, and the walk stops before the Nyquist
// bin 16 at 4000 Hz, so band 1 (3750 Hz to 4000 Hz after the clamp) is never
// reached and the report lists band 0 alone.
TEST(RunOutput, BandWalkStopsBeforeTheNyquistBin) {
  RunFiles files;
  const Samples ref = noise_signal(320);
  Samples eval;
  for (int16_t v : ref) eval.push_back(static_cast<int16_t>(v / 2));
  write_pcm16(files.ref, ref);
  write_pcm16(files.eval, eval);
  const Args args = files.args("8000", {}, {"-k", "1", "-f", "32"});
  const BinaryRun run = run_binary(args);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(files.results),
            band_report(args, false,
                        "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) = "
                        "-6.021133 dB ( -75.00%)\n"));
}

// ---------------------------------------------------------------------------
// VAD and mask gates

// Frames 0 and 2 differ in their ratio, and frame 1 (silent evaluated)
// would pull it down: the report shows that exactly frames 0 and 2 count.
const std::vector<ImpulseFrame> kThreeFrames = {{1000, 700}, {1000, 0}, {3000, 1000}};

TEST(RunOutput, VadGatesOnlyTheBandEnergies) {
  RunFiles files;
  write_impulse_files(kThreeFrames, 160, files.ref, files.eval);
  write_pcm16(files.vad, {-1, 0, 2});
  const Args args = files.args("8000", {"-v", files.vad});
  const BinaryRun run = run_binary(args);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(after_startup(run.out), completed(3));
  EXPECT_EQ(read_file(files.results),
            band_report(args, true, kFramesZeroAndTwo8k));

  // The VAD value leaves the SNR, the distortion and the frame count alone.
  RunFiles condensed;
  write_impulse_files(kThreeFrames, 160, condensed.ref, condensed.eval);
  write_pcm16(condensed.vad, {0, 0, 0});
  const BinaryRun run_m = run_binary(condensed.args("8000", {"-v", condensed.vad}, {"-m"}));
  EXPECT_EQ(run_m.status, 0);
  EXPECT_EQ(read_file(condensed.results), "  4.57,\t33.463848,\t33.519409\n");
}

TEST(RunOutput, NoActiveFrameListsNoBand) {
  RunFiles files;
  write_impulse_files(kThreeFrames, 160, files.ref, files.eval);
  write_pcm16(files.vad, {0, 0, 0, 1});  // a value behind the last frame is never used
  const Args args = files.args("8000", {"-v", files.vad});
  const BinaryRun run = run_binary(args);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(after_startup(run.out), completed(3));
  EXPECT_EQ(read_file(files.results), echo_line(args) + "For Only ACTIVE Frames\n" + kSeparator);
}

// Mask stretches whose first values are 1, 0, 1, 2, -1; the values behind
// the first of each stretch are set to mislead. Frames 0 and 2 are
// measured. Every frame takes a VAD value: with the VAD values 1, 0, 1, 0, 0
// frame 2 counts only if frame 1 has used up the second value.
TEST(RunOutput, MaskFirstValueSelectsTheMeasuredFrames) {
  const std::vector<ImpulseFrame> frames = {
      {1000, 700}, {2000, 0}, {3000, 1000}, {2000, 0}, {2000, 0}};
  const int first_values[] = {1, 0, 1, 2, -1};
  const int later_values[] = {0, 1, 7, 1, 1};
  Samples mask;
  for (int f = 0; f < 5; ++f) {
    mask.push_back(static_cast<int16_t>(first_values[f]));
    mask.insert(mask.end(), 159, static_cast<int16_t>(later_values[f]));
  }

  RunFiles files;
  write_impulse_files(frames, 160, files.ref, files.eval);
  write_pcm16(files.mask, mask);
  write_pcm16(files.vad, {1, 0, 1, 0, 0});
  const Args args = files.args("8000", {"-v", files.vad, "-s", files.mask});
  const BinaryRun run = run_binary(args);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(after_startup(run.out), completed(5));
  EXPECT_EQ(read_file(files.results), band_report(args, true, kFramesZeroAndTwo8k));

  // The condensed line takes the same two frames, and frame_count is 2.01.
  RunFiles condensed;
  write_impulse_files(frames, 160, condensed.ref, condensed.eval);
  write_pcm16(condensed.mask, mask);
  const BinaryRun run_m = run_binary(condensed.args("8000", {"-s", condensed.mask}, {"-m"}));
  EXPECT_EQ(run_m.status, 0);
  EXPECT_EQ(after_startup(run_m.out), completed(5));
  EXPECT_EQ(read_file(condensed.results), kFramesZeroAndTwoCondensed8k);
}

TEST(RunOutput, ShortVadOrMaskFileEndsTheRun) {
  struct Case {
    const char* name;
    int vad_values;   // -1: no VAD file
    int mask_values;  // -1: no mask file
    int progress_lines;
    std::string message;
  };
  const Case cases[] = {
      {"VAD file with two values for three frames", 2, -1, 3, kVadShort},
      {"empty VAD file", 0, -1, 1, kVadShort},
      {"mask file one value into frame 2", -1, 2 * 160 + 1, 3, kMaskShort},
      {"mask file short by one value in frame 0", -1, 159, 1, kMaskShort},
      {"both short at frame 2: the VAD check comes first", 2, 2 * 160, 3, kVadShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFiles files;
    write_pcm16(files.ref, noise_signal(3 * 160));
    write_pcm16(files.eval, noise_signal(3 * 160));
    write_bytes(files.results, kEarlier);
    Args before;
    if (c.vad_values >= 0) {
      write_pcm16(files.vad, Samples(static_cast<size_t>(c.vad_values), 1));
      before.insert(before.end(), {"-v", files.vad});
    }
    if (c.mask_values >= 0) {
      // First values 0: a frame the mask would skip still needs its VAD value.
      write_pcm16(files.mask, Samples(static_cast<size_t>(c.mask_values), 0));
      before.insert(before.end(), {"-s", files.mask});
    }
    const BinaryRun run = run_binary(files.args("8000", before));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(after_startup(run.out), progress(c.progress_lines) + c.message);
    EXPECT_EQ(read_file(files.results), kEarlier);
  }
}

// ---------------------------------------------------------------------------
// Frame counts

TEST(RunOutput, FrameCountFollowsTheShorterWholeFrameCount) {
  struct Case {
    const char* name;
    std::string ref_bytes;
    std::string eval_bytes;
    Args before;
    int frames;
  };
  const auto silence = [](int samples) { return std::string(2 * static_cast<size_t>(samples), '\0'); };
  const Case cases[] = {
      {"reference 10 frames, evaluated 12", silence(10 * 160), silence(12 * 160), {}, 10},
      {"reference 12 frames, evaluated 10", silence(12 * 160), silence(10 * 160), {}, 10},
      {"three frames and a partial one", silence(3 * 160 + 100), silence(3 * 160 + 100), {}, 3},
      {"three frames and an odd byte", silence(3 * 160) + "x", silence(3 * 160) + "x", {}, 3},
      {"less than one frame", silence(159), silence(159), {}, 0},
      // l_fft 255 > l_frame 160: 48 samples are read ahead of the frames.
      {"pre-roll of 48 samples", silence(48 + 2 * 160 + 159), silence(48 + 2 * 160 + 159),
       {"-l", "255"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFiles files;
    write_bytes(files.ref, c.ref_bytes);
    write_bytes(files.eval, c.eval_bytes);
    const Args args = files.args("8000", c.before);
    const BinaryRun run = run_binary(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(after_startup(run.out), completed(c.frames));
    EXPECT_EQ(read_file(files.results),
              band_report(args, false, c.frames == 0 ? "" : kRatioOne8k));
  }
}

// With several threads the engine threads read the frames of headerless
// files and whole WAV files where they lie: whatever the delay dropped or
// read ahead, and with a pre-roll, the bytes are those of one thread (the
// echoed count aside); so too for a WAV file cut short, which they leave
// to the decoder.
TEST(RunOutput, ThreadsReadingTheFilesGiveTheBytesOfOneThread) {
  RunFiles files;
  const Samples ref = noise_signal(3 * 8000);
  Samples eval(37, 0);  // ref, halved, 37 samples late
  for (size_t i = 0; i + 37 < ref.size(); ++i) eval.push_back(static_cast<int16_t>(ref[i] / 2));
  const std::string wav_ref = tarvik_test::audio_bytes(files.dir, SF_FORMAT_WAV, ref);
  const std::string wav_eval = tarvik_test::audio_bytes(files.dir, SF_FORMAT_WAV, eval);
  ASSERT_FALSE(wav_ref.empty());
  const Args cases[] = {{}, {"--delay", "auto"}, {"--delay", "37"}, {"--delay", "-5"},
                        {"-l", "255", "-m"}, {"-s", files.mask}};
  Samples mask(ref.size(), 1);
  for (size_t i = 0; i < mask.size(); i += 3 * 160) mask[i] = 0;
  write_pcm16(files.mask, mask);
  for (const char* kind : {"raw", "WAV", "WAV cut short"}) {
  const std::string name = kind;
  if (name == "raw") {
    write_pcm16(files.ref, ref);
    write_pcm16(files.eval, eval);
  } else {
    write_bytes(files.ref, wav_ref);
    write_bytes(files.eval, name == "WAV" ? wav_eval : wav_eval.substr(0, wav_eval.size() - 999));
  }
  for (const Args& options : cases) {
    SCOPED_TRACE(name + (options.empty() ? " default" : " " + options[0] + " " + options[1]));
    std::string want[4];
    for (const char* threads : {"1", "4"}) {
      std::remove(files.results.c_str());
      const std::string json = files.dir.file("record.jsonl");
      std::remove(json.c_str());
      // The record's figures in full precision, where a sample out of
      // place shows.
      const BinaryRun run =
          run_binary(files.args("8000", options, {"--json", json, "--threads", threads}));
      EXPECT_EQ(run.status, 0);
      std::string results = read_file(files.results);
      const std::string count = std::string("--threads ") + threads + " ";
      // (The condensed line echoes no command line.)
      if (results.find(count) != std::string::npos) results.erase(results.find(count), count.size());
      std::string record = read_file(json);
      const std::string words = std::string(",\"--threads\",\"") + threads + "\"";
      ASSERT_NE(record.find(words), std::string::npos);
      record.erase(record.find(words), words.size());
      if (std::string(threads) == "1") {
        want[3] = record;
        want[0] = run.out;
        want[1] = run.err;
        want[2] = results;
        EXPECT_NE(run.out.find(name == "WAV cut short" ? " Frame:   145\r" : " Frame:   148\r"),
                  std::string::npos);
      } else {
        EXPECT_EQ(run.out, want[0]);
        EXPECT_EQ(run.err, want[1]);
        EXPECT_EQ(results, want[2]);
        EXPECT_EQ(record, want[3]);
      }
    }
  }
  }
}

// ---------------------------------------------------------------------------
// Results file

TEST(RunOutput, RunsAppendToOneResultsFileInEitherLayout) {
  RunFiles files;
  // Identical constant frames (1000, silent, -250): the distortion is 0, the
  // SNR of each frame is 10 log10(sig_ener / 0.11...) with noise_ener at its
  // start value, and the silent frame has level 0 and no weight.
  const Samples signal = constant_frames({1000, 0, -250}, 160);
  write_pcm16(files.ref, signal);
  write_pcm16(files.eval, signal);
  write_bytes(files.results, kEarlier);

  const Args first = files.args("8000");
  const Args second = files.args("8000", {}, {"-m"});
  const Args third = files.args("8000", {}, {"-b", "1"});
  for (const Args& args : {first, second, third}) {
    const BinaryRun run = run_binary(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(after_startup(run.out), completed(3));
  }

  // The condensed line from the independent model in tools/crosscheck, run
  // once on the same files.
  const std::string condensed = " 86.27,\t0.000000,\t0.000000\n";
  EXPECT_EQ(read_file(files.results), kEarlier + band_report(first, false, kRatioOne8k) +
                                          condensed + band_report(third, false, kRatioOne8k));
}

TEST(RunOutput, ResultsGoToTheLastResultsFileNamed) {
  RunFiles files;
  const std::string earlier = files.dir.file("earlier.txt");
  write_pcm16(files.ref, noise_signal(2 * 160));
  write_pcm16(files.eval, noise_signal(2 * 160));
  const Args args = {"-i", files.ref, "-o", files.eval, "-t", earlier,
                     "-t", files.results, "-r", "8000"};
  const BinaryRun run = run_binary(args);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(after_startup(run.out), completed(2));
  EXPECT_TRUE(tarvik_test::file_exists(earlier));
  EXPECT_EQ(read_file(earlier), "");
  EXPECT_EQ(read_file(files.results), band_report(args, false, kRatioOne8k));
}

TEST(RunOutput, CondensedLineWithoutMeasuredFrameIsZero) {
  const std::string zero_line = "  0.00,\t0.000000,\t0.000000\n";
  {
    SCOPED_TRACE("every frame masked");
    RunFiles files;
    write_pcm16(files.ref, noise_signal(3 * 160));
    write_pcm16(files.eval, Samples(3 * 160, 0));
    write_pcm16(files.mask, Samples(3 * 160, 0));
    const BinaryRun run = run_binary(files.args("8000", {"-s", files.mask}, {"-m"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(after_startup(run.out), completed(3));
    EXPECT_EQ(read_file(files.results), zero_line);
  }
  {
    SCOPED_TRACE("no whole frame");
    RunFiles files;
    write_pcm16(files.ref, noise_signal(100));
    write_pcm16(files.eval, Samples(100, 0));
    const BinaryRun run = run_binary(files.args("8000", {}, {"-m"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(after_startup(run.out), completed(0));
    EXPECT_EQ(read_file(files.results), zero_line);
  }
}

// Several impulse frames: a positive SNR, a negative one (the evaluated
// impulse of opposite sign, identical spectrum), a silent reference frame
// (level 0: no weight; distortion log10(1e-5) - log10(v^2 + 1e-5) per bin)
// and an identical frame.
TEST(RunOutput, CondensedLineOfImpulseFrames) {
  const std::vector<ImpulseFrame> frames = {{1000, 900}, {300, -300}, {0, 500}, {2000, 2000}};
  const std::pair<const Layout*, std::string> layouts[] = {
      {&k8k, " 35.80,\t20.693340,\t20.735092\n"},
      {&k16k, " 36.34,\t20.690353,\t20.698444\n"},
  };
  for (const auto& [layout, line] : layouts) {
    SCOPED_TRACE(layout->fs);
    RunFiles files;
    write_impulse_files(frames, layout->l_frame, files.ref, files.eval);
    write_bytes(files.results, kEarlier);
    const BinaryRun run = run_binary(files.args(layout->fs, {}, {"-m"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(after_startup(run.out), completed(4));
    EXPECT_EQ(read_file(files.results), kEarlier + line);
  }
}

// ---------------------------------------------------------------------------
// Failures at the end and on reading

TEST(RunOutput, ReadErrorEndsTheRunWithoutResults) {
  // /proc/self/mem opens for reading but fails with an I/O error at offset 0.
  const std::string mem = "/proc/self/mem";
  struct Case {
    const char* option;
    std::string message;
    int progress_lines;
  };
  const Case cases[] = {
      {"-v", "Error reading VAD input file: /proc/self/mem !!\n", 1},
      {"-s", "Error reading mask input file: /proc/self/mem !!\n", 1},
      {"-i", "Error reading reference input file: /proc/self/mem !!\n", 0},
      {"-o", "Error reading evaluated input file: /proc/self/mem !!\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    RunFiles files;
    write_pcm16(files.ref, noise_signal(3 * 160));
    write_pcm16(files.eval, noise_signal(3 * 160));
    write_bytes(files.results, kEarlier);
    const std::string option = c.option;
    Args args;
    if (option == "-i" || option == "-o") {
      args = {"-i", option == "-i" ? mem : files.ref, "-o", option == "-o" ? mem : files.eval,
              "-t", files.results, "-r", "8000"};
    } else {
      args = files.args("8000", {option, mem});
    }
    const BinaryRun run = run_binary(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(after_startup(run.out), progress(c.progress_lines) + c.message);
    EXPECT_EQ(read_file(files.results), kEarlier);
  }
}

TEST(RunOutput, WriteErrorOnTheResultsFileFailsTheRun) {
  for (const bool condensed : {false, true}) {
    SCOPED_TRACE(condensed ? "condensed line" : "band report");
    RunFiles files;
    write_pcm16(files.ref, noise_signal(2 * 160));
    write_pcm16(files.eval, noise_signal(2 * 160));
    Args args = {"-i", files.ref, "-o", files.eval, "-t", "/dev/full", "-r", "8000"};
    if (condensed) args.push_back("-m");
    const BinaryRun run = run_binary(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(after_startup(run.out),
              progress(2) + kDone + "Error writing results text file: /dev/full !!\n");
  }
}

// A distortion band range without a bin: the figures are "nan", announced
// by a warning before the first progress line. Band 24 is the last one the
// walk may read, whatever -c says.
TEST(RunOutput, DistortionRangeWithoutBinsGivesNan) {
  struct Case {
    const char* name;
    Args after;
    std::string warning;
    std::string line;  // empty: band report with band 0 alone
  };
  const Case cases[] = {
      {"first band above last band", {"-m", "-b", "3", "-c", "1"}, kNoBinWarning,
       "  0.00,\tnan,\tnan\n"},
      {"last band -1", {"-m", "-c", "-1"}, kNoBinWarning, "  0.00,\tnan,\tnan\n"},
      // Set 1 has 4 bands: bands 5 to 24 have edge 0, take no bin and count
      // as undistorted bands.
      {"first band beyond the set, last band 100", {"-m", "-b", "5", "-c", "100"}, kNoBinWarning,
       "  0.00,\tnan,\t0.000000\n"},
      {"first band 25, last band 100", {"-m", "-b", "25", "-c", "100"}, kNoBinWarning,
       "  0.00,\tnan,\tnan\n"},
      // Without -m: no warning; the scan starts above Fs/2, band 0 gets the
      // floor on both sides and is the only band listed.
      {"band report with first band 3", {"-b", "3", "-c", "1"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFiles files;
    write_pcm16(files.ref, Samples(2 * 160, 0));
    write_pcm16(files.eval, Samples(2 * 160, 0));
    const Args args = files.args("8000", {}, c.after);
    const BinaryRun run = run_binary(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(after_startup(run.out), c.warning + completed(2));
    const std::string expected =
        c.line.empty() ? band_report(args, false, kRatioOneBand0) : c.line;
    EXPECT_EQ(read_file(files.results), expected);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Inputs that are not regular files

// Signal and mask files given as named pipes, written by one writer frame by
// frame in the order the tool reads them, give the bytes that the same
// files give. A reader that waited for a whole block of one pipe before
// reading the other would stall that writer once a pipe filled up: the run
// would then be ended after 120 s and the writer released by the broken
// pipe.
TEST(RunOutput, NamedPipesReadLikeFiles) {
  constexpr int kFrame = 160;
  constexpr int kFrames = 1000;  // 320 000 bytes a file, several pipe capacities
  RunFiles files;
  const Samples ref = noise_signal(kFrames * kFrame);
  Samples eval(ref.size());
  Samples mask(ref.size(), 0);
  for (size_t i = 0; i < ref.size(); ++i) {
    eval[i] = static_cast<int16_t>(ref[i] / 2 + (i % 7 == 0 ? 50 : 0));
    if (i % (3 * kFrame) == 0) mask[i] = 1;
  }
  write_pcm16(files.ref, ref);
  write_pcm16(files.eval, eval);
  write_pcm16(files.mask, mask);
  const Args args = files.args("8000", {"-s", files.mask});
  const BinaryRun from_files = run_binary(args);
  ASSERT_EQ(from_files.status, 0);
  const std::string results = read_file(files.results);
  const std::string ref_bytes = read_file(files.ref);
  const std::string eval_bytes = read_file(files.eval);
  const std::string mask_bytes = read_file(files.mask);

  std::remove(files.results.c_str());
  for (const std::string& path : {files.ref, files.eval, files.mask}) {
    std::remove(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  }
  void (*const previous)(int) = std::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    // The tool opens -i, -o and -s in that order, then reads the evaluated
    // signal, the reference and the mask of each frame.
    const int ref_fd = open(files.ref.c_str(), O_WRONLY);
    const int eval_fd = open(files.eval.c_str(), O_WRONLY);
    const int mask_fd = open(files.mask.c_str(), O_WRONLY);
    const size_t piece = 2 * kFrame;
    for (size_t at = 0; at < ref_bytes.size(); at += piece) {
      if (write(eval_fd, eval_bytes.data() + at, piece) < 0 ||
          write(ref_fd, ref_bytes.data() + at, piece) < 0 ||
          write(mask_fd, mask_bytes.data() + at, piece) < 0) {
        break;
      }
    }
    close(ref_fd);
    close(eval_fd);
    close(mask_fd);
  });
  const BinaryRun from_pipes = run_binary(args);
  writer.join();
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(from_pipes.status, 0);
  EXPECT_EQ(from_pipes.out, from_files.out);
  EXPECT_EQ(read_file(files.results), results);
}

// The progress line counts on in its text from one frame to the next: the
// carries (9 to 10, 99999 to 100000, and 999999 to 1000000, where the
// number outgrows its six columns) and numbers that do not follow the one
// shown must give what the format " Frame:%6ld\r" gives.
TEST(ProgressLineText, CountingOnGivesTheFormattedNumbers) {
  const std::vector<std::vector<int64_t>> runs = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
      {98, 99, 100, 101, 109, 110, 199, 200},
      {99998, 99999, 100000, 100001},
      {999998, 999999, 1000000, 1000001, 9999999, 10000000},
      {1000000, 5, 6, 12345678901234, 12345678901235, 7},
      {-2, -1, 0, 1},
  };
  for (const std::vector<int64_t>& numbers : runs) {
    std::FILE* console = std::tmpfile();
    ASSERT_NE(console, nullptr);
    std::string expected;
    {
      tarvik::ProgressLine line(console);
      for (const int64_t n : numbers) {
        line.frame_read(n);
        char text[40];
        std::snprintf(text, sizeof text, " Frame:%6lld\r", static_cast<long long>(n));
        expected += text;
      }
    }
    std::fflush(console);
    std::rewind(console);
    std::string written(expected.size() + 16, '\0');
    written.resize(std::fread(&written[0], 1, written.size(), console));
    std::fclose(console);
    EXPECT_EQ(written, expected) << "from " << numbers.front();
  }
}
