// Sample buffers and the analysis window: the buffer geometry, which file
// samples the current frame and the analysis window hold frame by frame,
// the Hamming window, the windowed and zero-filled transform input, and the
// pre-roll read and its failures.
#include "analysis/analysis_buffers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/band_sets.h"
#include "files/run_files.h"
#include "analysis/real_fft.h"
#include "files/frame_feed.h"
#include "files/run_failure.h"
#include "tarvik/tarvik.h"
#include "test_support.h"

namespace {

using tarvik::AnalysisBuffers;
using tarvik::BufferGeometry;
using tarvik::NamedFile;
using tarvik::RunFailure;
using tarvik::RunFiles;
using tarvik_test::ScratchDir;

// File sample n of the reference holds n + 1 and of the evaluated signal
// -(n + 1), so a zero in a buffer is never a file sample and the two
// signals cannot be mistaken for each other.
float ref_value(int n) { return n < 0 ? 0.0f : static_cast<float>(n + 1); }
float eval_value(int n) { return n < 0 ? 0.0f : static_cast<float>(-(n + 1)); }

std::vector<int16_t> numbered(int count, int sign) {
  std::vector<int16_t> s(static_cast<size_t>(count));
  for (int n = 0; n < count; ++n) s[static_cast<size_t>(n)] = static_cast<int16_t>(sign * (n + 1));
  return s;
}

NamedFile open_rb(const std::string& path) {
  NamedFile f;
  f.file.reset(std::fopen(path.c_str(), "rb"));
  f.name = path;
  return f;
}

// Reads `count` little-endian 16-bit samples the way the frame loop takes
// them; false on a short read.
bool read_frame(std::FILE* file, std::vector<int16_t>& dst, int count) {
  std::vector<unsigned char> bytes(2 * static_cast<size_t>(count));
  if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) return false;
  dst.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int v = bytes[2 * static_cast<size_t>(i)] | (bytes[2 * static_cast<size_t>(i) + 1] << 8);
    dst[static_cast<size_t>(i)] = static_cast<int16_t>(v >= 0x8000 ? v - 0x10000 : v);
  }
  return true;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The analysis window a run of these lengths builds, l_fft points.
std::vector<float> run_window(int l_frame, int l_fft) {
  auto buffers = std::make_unique<AnalysisBuffers>();
  tarvik::prepare_analysis(*buffers, static_cast<int16_t>(l_frame), static_cast<int16_t>(l_fft),
                           8000.0f);
  return std::vector<float>(buffers->ham_win.begin(), buffers->ham_win.begin() + l_fft);
}

// ---------------------------------------------------------------------------
// Geometry

struct GeometryCase {
  int l_frame, l_fft;
  int l_buf, ctr_offset, l_hist, frame_start, win_start, l_preroll;
};

TEST(AnalysisGeometry, LayoutsTable) {
  const GeometryCase cases[] = {
      // l_frame l_fft  l_buf ctr  hist  fstart wstart preroll
      {160, 160, 160, 0, 0, 0, 0, 0},          // defaults: window = frame
      {160, 159, 160, 0, 0, 0, 0, 0},          // -1 truncates to 0
      {160, 157, 160, -1, 0, 0, 1, 0},         // -3 truncates to -1
      {320, 255, 320, -32, 0, 0, 32, 0},       // shorter window, odd difference
      {160, 255, 255, 47, 95, 47, 0, 48},      // odd difference: extra sample ahead
      {80, 512, 512, 216, 432, 216, 0, 216},   // history longer than a frame
      {1, 4096, 4096, 2047, 4095, 2047, 0, 2048},
      {4096, 4, 4096, -2046, 0, 0, 2046, 0},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.l_frame) + "/" + std::to_string(c.l_fft));
    const BufferGeometry g =
        tarvik::derive_geometry(static_cast<int16_t>(c.l_frame), static_cast<int16_t>(c.l_fft));
    EXPECT_EQ(g.l_frame, c.l_frame);
    EXPECT_EQ(g.l_fft, c.l_fft);
    EXPECT_EQ(g.l_buf, c.l_buf);
    EXPECT_EQ(g.ctr_offset, c.ctr_offset);
    EXPECT_EQ(g.l_hist, c.l_hist);
    EXPECT_EQ(g.frame_start, c.frame_start);
    EXPECT_EQ(g.win_start, c.win_start);
    EXPECT_EQ(g.l_preroll, c.l_preroll);
  }
}

// ---------------------------------------------------------------------------
// Coverage: which file samples the buffers hold, frame after frame

// One signal pair on disk, opened and set up as a run does it.
struct BufferRun {
  ScratchDir dir;
  // The pair's files and the lengths it is run with.
  struct {
    NamedFile original_file;
    NamedFile processed_file;
    float Fs = 0;
    int16_t l_frame = 0;
    int16_t l_fft = 0;
  } settings;
  std::unique_ptr<AnalysisBuffers> buffers = std::make_unique<AnalysisBuffers>();

  BufferRun(int l_frame, int l_fft, int file_samples) {
    tarvik_test::write_pcm16(dir.file("ref.pcm"), numbered(file_samples, +1));
    tarvik_test::write_pcm16(dir.file("eval.pcm"), numbered(file_samples, -1));
    settings.original_file = open_rb(dir.file("ref.pcm"));
    settings.processed_file = open_rb(dir.file("eval.pcm"));
    settings.Fs = 8000.0f;
    settings.l_frame = static_cast<int16_t>(l_frame);
    settings.l_fft = static_cast<int16_t>(l_fft);
    tarvik::prepare_analysis(*buffers, settings.l_frame, settings.l_fft, settings.Fs);
    const tarvik::BufferGeometry& g = buffers->geometry;
    if (g.l_hist > 0) {
      std::vector<int16_t> ref;
      std::vector<int16_t> eval;
      EXPECT_TRUE(read_frame(settings.original_file.get(), ref, g.l_preroll));
      EXPECT_TRUE(read_frame(settings.processed_file.get(), eval, g.l_preroll));
      tarvik::place_preroll(*buffers, ref.data(), eval.data());
    }
  }

  // Reads the next frame from both files and stores it; false at the end.
  bool next_frame() {
    std::vector<int16_t> ref;
    std::vector<int16_t> eval;
    if (!read_frame(settings.processed_file.get(), eval, settings.l_frame)) return false;
    if (!read_frame(settings.original_file.get(), ref, settings.l_frame)) return false;
    tarvik::store_frame(*buffers, eval.data(), ref.data());
    return true;
  }
};

struct CoverageCase {
  int l_frame, l_fft;
  int frames;
  int transform_every;  // besides frames 0..3; frames in between go untransformed
  std::vector<int> leading_zeros;  // of the windows of frames 0, 1, ..
  int first_sample_after_zeros;    // file sample after those zeros in the last listed frame
};

// Counts mismatches over a range and keeps the first for the message.
struct Mismatches {
  int count = 0;
  std::string first;
  void check(bool ok, const char* what, int index) {
    if (!ok && count++ == 0) first = what + std::to_string(index);
  }
};

TEST(AnalysisCoverage, FramesAndWindowsHoldTheirFileSamples) {
  const CoverageCase cases[] = {
      {160, 160, 4, 1, {0, 0}, 160},
      {160, 157, 4, 1, {0}, 1},
      {320, 255, 4, 1, {0}, 32},
      {160, 255, 6, 2, {47, 0}, 113},
      {80, 512, 12, 3, {216, 136, 56, 0}, 24},
      {1, 4096, 2100, 700, {2047, 2046}, 0},
  };
  for (const CoverageCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.l_frame) + "/" + std::to_string(c.l_fft));
    const int d = c.l_fft - c.l_frame;
    // A longer window takes floor(d/2) samples before the frame and
    // ceil(d/2) after it (read ahead); a shorter one leaves floor(-d/2)
    // frame samples out before it.
    const int before = d > 0 ? d / 2 : 0;
    const int ahead = d > 0 ? d - before : 0;
    const int skip = d < 0 ? -d / 2 : 0;
    const int l_buf = d > 0 ? c.l_fft : c.l_frame;
    int log2_n_fft = 0;
    while ((1 << log2_n_fft) < c.l_fft) ++log2_n_fft;
    const int n_fft = 1 << log2_n_fft;
    // The window itself is checked by value below.
    const std::vector<float> win(run_window(c.l_frame, c.l_fft));

    // One sample short of one more frame: exactly `frames` frames are read.
    BufferRun run(c.l_frame, c.l_fft, ahead + c.frames * c.l_frame + c.l_frame - 1);
    AnalysisBuffers& b = *run.buffers;

    int f = 0;
    for (; run.next_frame(); ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const int base = f * c.l_frame;
      Mismatches bad;
      // The current frame is file samples f*l_frame onward.
      for (int i = 0; i < c.l_frame; ++i) {
        bad.check(b.ref_frame()[i] == ref_value(base + i) &&
                      b.eval_frame()[i] == eval_value(base + i),
                  "current frame entry ", i);
      }
      // Every buffer position: file sample base + p - before, zero before the file.
      for (int p = 0; p < l_buf; ++p) {
        const size_t at = static_cast<size_t>(p);
        bad.check(b.ref_signal[at] == ref_value(base + p - before) &&
                      b.eval_signal[at] == eval_value(base + p - before),
                  "buffer position ", p);
      }
      EXPECT_EQ(bad.count, 0) << bad.first;

      // The window in file samples: leading zeros and the first file sample.
      const int window_first = base - before + skip;
      if (f < static_cast<int>(c.leading_zeros.size())) {
        const int zeros = window_first < 0 ? -window_first : 0;
        EXPECT_EQ(zeros, c.leading_zeros[static_cast<size_t>(f)]);
        if (f + 1 == static_cast<int>(c.leading_zeros.size())) {
          EXPECT_EQ(window_first + zeros, c.first_sample_after_zeros);
        }
      }

      // Frames not transformed stand for frames the mask gate rejects.
      const bool last = f == c.frames - 1;
      if (f >= 4 && f % c.transform_every != 0 && !last) {
        tarvik::advance_buffers(b);
        continue;
      }
      // Expected spectra: the window's file samples times the window,
      // single-precision products, zeros up to n_fft, then the transform
      // (checked on its own elsewhere). Comparing every frame after the first
      // shows that the zero fill is redone over the previous spectrum.
      tarvik::window_and_transform(b);
      std::vector<float> want_ref(static_cast<size_t>(n_fft), 0.0f);
      std::vector<float> want_eval(static_cast<size_t>(n_fft), 0.0f);
      for (int k = 0; k < c.l_fft; ++k) {
        const size_t at = static_cast<size_t>(k);
        want_ref[at] = ref_value(window_first + k) * win[at];
        want_eval[at] = eval_value(window_first + k) * win[at];
      }
      tarvik::real_fft_reference(want_ref.data(), n_fft, log2_n_fft);
      tarvik::real_fft_reference(want_eval.data(), n_fft, log2_n_fft);
      Mismatches spectrum_bad;
      for (int k = 0; k < tarvik::kBufferSize; ++k) {
        const size_t at = static_cast<size_t>(k);
        const float wr = k < n_fft ? want_ref[at] : 0.0f;
        const float we = k < n_fft ? want_eval[at] : 0.0f;
        spectrum_bad.check(
            same_bits(b.ref_spectrum[at], wr) && same_bits(b.eval_spectrum[at], we),
            "spectrum entry ", k);
      }
      EXPECT_EQ(spectrum_bad.count, 0) << spectrum_bad.first;
      tarvik::advance_buffers(b);
    }
    EXPECT_EQ(f, c.frames);
  }
}

// A frame that no result analyses stores only the samples that stay in the
// history: after the shift the buffers hold what a full store would have
// left, so the next analysed frame's window is the same. Frames 1, 2 and 4
// of every five go the short way; both runs are compared after every shift
// and, after each full store, over the whole buffer.
TEST(AnalysisCoverage, HistoryOnlyStoreKeepsWhatLaterWindowsRead) {
  const std::pair<int, int> sizes[] = {{160, 160}, {160, 157}, {160, 255}, {80, 512},
                                       {100, 300}, {1, 4096}};
  for (const auto& [l_frame, l_fft] : sizes) {
    SCOPED_TRACE(std::to_string(l_frame) + "/" + std::to_string(l_fft));
    auto full = std::make_unique<AnalysisBuffers>();
    auto partial = std::make_unique<AnalysisBuffers>();
    for (AnalysisBuffers* b : {full.get(), partial.get()}) {
      tarvik::prepare_analysis(*b, static_cast<int16_t>(l_frame), static_cast<int16_t>(l_fft),
                               8000.0f);
    }
    const tarvik::BufferGeometry& g = full->geometry;
    const int frames = l_frame == 1 ? 4500 : 12;
    const std::vector<int16_t> ref = numbered(frames * l_frame, +1);
    const std::vector<int16_t> eval = numbered(frames * l_frame, -1);
    Mismatches bad;
    for (int f = 0; f < frames; ++f) {
      const int16_t* r = ref.data() + f * l_frame;
      const int16_t* e = eval.data() + f * l_frame;
      const bool short_way = f % 5 == 1 || f % 5 == 2 || f % 5 == 4;
      tarvik::store_frame(*full, e, r);
      if (short_way) {
        tarvik::store_frame_history(*partial, e, r);
      } else {
        tarvik::store_frame(*partial, e, r);
        for (int p = 0; p < g.l_buf; ++p) {
          const size_t at = static_cast<size_t>(p);
          bad.check(full->ref_signal[at] == partial->ref_signal[at] &&
                        full->eval_signal[at] == partial->eval_signal[at],
                    "stored buffer position ", p);
        }
      }
      tarvik::advance_buffers(*full);
      tarvik::advance_buffers(*partial);
      for (int p = 0; p < g.l_hist; ++p) {
        const size_t at = static_cast<size_t>(p);
        bad.check(full->ref_signal[at] == partial->ref_signal[at] &&
                      full->eval_signal[at] == partial->eval_signal[at],
                  "history position ", p);
      }
    }
    EXPECT_EQ(bad.count, 0) << bad.first;
  }
}

// ---------------------------------------------------------------------------
// Hamming window

// The step from the double 6.2831853 over l_fft - 1 rounded to single
// precision, the single-precision 0.54 and 0.46, each value formed in double
// and stored in single precision. At 150 and 299 the step rounds differently
// from one formed with the full-precision 2 pi. The fingerprints and entries
// come from the independent model in tools/crosscheck.
TEST(AnalysisWindow, HammingEndsCentreAndCoefficients) {
  struct WindowCase {
    int l_fft;
    uint64_t hash;
    float second;  // w[1]
    float third;   // w[l_fft / 3]
  };
  const WindowCase cases[] = {
      {4, 0x64db9708645062d0u, 0x1.8a3d72p-1f, 0x1.8a3d72p-1f},
      {150, 0x533b1c50d4fe5f6fu, 0x1.495ae4p-4f, 0x1.8d1864p-1f},
      {255, 0x83586d73d172bd1u, 0x1.4841aap-4f, 0x1.8beaf6p-1f},
      {256, 0x8531dc79f89d50b7u, 0x1.484082p-4f, 0x1.8a3d7p-1f},
      {299, 0x1a5917d46f5612b3u, 0x1.48194ep-4f, 0x1.88cdb8p-1f},
      {4096, 0xbd0037321b841867u, 0x1.47aeaap-4f, 0x1.8a3d7p-1f},
  };
  // 0.54f - 0.46f in double, stored in single precision.
  const float end = 0x1.47ae18p-4f;
  for (const WindowCase& c : cases) {
    SCOPED_TRACE("l_fft = " + std::to_string(c.l_fft));
    const std::vector<float> w = run_window(c.l_fft, c.l_fft);
    EXPECT_TRUE(same_bits(w[0], end)) << w[0];
    EXPECT_TRUE(same_bits(w[static_cast<size_t>(c.l_fft - 1)], end));
    EXPECT_TRUE(same_bits(w[1], c.second)) << w[1];
    EXPECT_TRUE(same_bits(w[static_cast<size_t>(c.l_fft / 3)], c.third));
    EXPECT_EQ(tarvik_test::bit_hash(w.data(), w.size()), c.hash);
    if (c.l_fft == 255) {
      EXPECT_EQ(w[127], 1.0f);
    }
  }
}

// The eight-at-a-time windowing gives the bits of the plain one, the zero
// fill included (the output starts as garbage), over window lengths that
// leave 0 to 7 samples after the last eight, a window inside and one beyond
// the frame, and full-scale samples.
TEST(AnalysisWindow, WideWindowingHasThePlainBits) {
  if (tarvik::lanes_available() != tarvik::LanePath::kFourLane) {
    GTEST_SKIP() << "this CPU has no AVX2: windows are weighted by the plain loop only";
  }
  const int lengths[][2] = {{320, 320}, {320, 255}, {160, 1001}, {100, 7}, {4096, 4096}, {333, 513}};
  for (const auto& length : lengths) {
    SCOPED_TRACE(testing::Message() << "l_frame " << length[0] << ", l_fft " << length[1]);
    auto buffers = std::make_unique<AnalysisBuffers>();
    tarvik::prepare_analysis(*buffers, static_cast<int16_t>(length[0]),
                             static_cast<int16_t>(length[1]), 16000.0f);
    std::vector<int16_t> signal(static_cast<size_t>(buffers->geometry.l_buf));
    for (size_t i = 0; i < signal.size(); ++i) {
      signal[i] = static_cast<int16_t>(i % 7 == 0 ? -32768 : (i * 2654435761u) >> 16);
    }
    const size_t n_fft = static_cast<size_t>(buffers->transform.n_fft);
    std::vector<float> want(n_fft, -1.0f);
    std::vector<float> got(n_fft, -1.0f);
    tarvik::window_signal(*buffers, signal.data(), want.data());
    tarvik::window_signal_wide(*buffers, signal.data(), got.data());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), n_fft * sizeof(float)), 0);
  }
}

// ---------------------------------------------------------------------------
// Array routines

TEST(AnalysisArrays, CountsOfZeroOrLessDoNothingAndCopyRunsUpward) {
  std::vector<float> dst = {7, 7, 7};
  const std::vector<float> src = {1, 2, 3};
  const std::vector<int16_t> pcm = {-32768, 32767, -1};
  for (int n : {0, -1, -4096}) {
    tarvik::set_zero(dst.data(), n);
    tarvik::copy_samples(src.data(), dst.data(), n);
    tarvik::pcm16_to_float(pcm.data(), dst.data(), n);
  }
  EXPECT_EQ(dst, (std::vector<float>{7, 7, 7}));

  tarvik::pcm16_to_float(pcm.data(), dst.data(), 3);
  EXPECT_EQ(dst, (std::vector<float>{-32768.0f, 32767.0f, -1.0f}));

  // Source after destination, overlapping: every value moves down intact.
  std::vector<float> slide = {0, 1, 2, 3, 4, 5, 6, 7};
  tarvik::copy_samples(slide.data() + 2, slide.data(), 6);
  EXPECT_EQ(slide, (std::vector<float>{2, 3, 4, 5, 6, 7, 6, 7}));
}

// ---------------------------------------------------------------------------
// Pre-roll, read from the files

TEST(AnalysisPreroll, ShortReferenceStopsBeforeTheEvaluatedFileIsRead) {
  ScratchDir dir;
  tarvik_test::write_pcm16(dir.file("ref.pcm"), numbered(47, +1));
  tarvik_test::write_pcm16(dir.file("eval.pcm"), numbered(400, -1));
  RunFiles files;
  files.reference = open_rb(dir.file("ref.pcm"));
  files.evaluated = open_rb(dir.file("eval.pcm"));
  tarvik::open_readers(files, 8000);
  tarvik::Settings s;
  s.sampling_frequency = 8000;
  s.frame_length = 160;
  s.window_length = 255;
  tarvik::Engine engine(s);
  try {
    tarvik::read_preroll(files, engine);
    FAIL() << "a 47-sample reference cannot supply a 48-sample pre-roll";
  } catch (const RunFailure& failure) {
    EXPECT_EQ(failure.console_text(),
              "Warning: execution terminated caused by missing data in the original signal file!");
    EXPECT_FALSE(failure.show_usage());
  }
  EXPECT_EQ(std::ftell(files.evaluated.get()), 0L);
}

TEST(AnalysisPreroll, NothingIsReadWhenTheWindowFitsInTheFrame) {
  ScratchDir dir;
  tarvik_test::write_pcm16(dir.file("ref.pcm"), numbered(400, +1));
  tarvik_test::write_pcm16(dir.file("eval.pcm"), numbered(400, -1));
  for (int l_fft : {160, 157}) {
    RunFiles files;
    files.reference = open_rb(dir.file("ref.pcm"));
    files.evaluated = open_rb(dir.file("eval.pcm"));
    tarvik::open_readers(files, 8000);
    tarvik::Settings s;
    s.sampling_frequency = 8000;
    s.frame_length = 160;
    s.window_length = l_fft;
    tarvik::Engine engine(s);
    tarvik::read_preroll(files, engine);
    EXPECT_EQ(std::ftell(files.reference.get()), 0L) << l_fft;
    EXPECT_EQ(std::ftell(files.evaluated.get()), 0L) << l_fft;
  }
}

// ---------------------------------------------------------------------------
// Pre-roll, end to end

std::string banner() {
  const std::string out = tarvik_test::run_binary({}).out;
  return out.substr(0, out.find("Usage : "));
}

struct PrerollRunCase {
  const char* name;
  std::string ref;   // sample count, or a path to use as it is
  std::string eval;
  std::string tail;  // console output after the start-up lines
  int status;
  std::optional<std::string> results;  // results file content, if pinned
};

// -f 160 -l 255 at 8000 Hz: 47 samples of history before the frame and a
// pre-roll of 48 samples after it.
TEST(AnalysisPrerollRun, ShortFilesAndTheFirstFrame) {
  const std::string ref_msg =
      "Warning: execution terminated caused by missing data in the original signal file!";
  const std::string eval_msg =
      "Warning: execution terminated caused by missing data in the processed signal file!";
  const std::string none = "  0.00,\t0.000000,\t0.000000\n";
  const PrerollRunCase cases[] = {
      {"reference_short", "47", "400", ref_msg, 1, ""},
      {"evaluated_short", "400", "47", eval_msg, 1, ""},
      {"both_short_reference_first", "47", "47", ref_msg, 1, ""},
      {"reference_read_error", "/proc/self/mem", "400",
       "Error reading reference input file: /proc/self/mem !!\n", 1, ""},
      {"evaluated_read_error", "400", "/proc/self/mem",
       "Error reading evaluated input file: /proc/self/mem !!\n", 1, ""},
      {"one_sample_short_of_a_frame", "207", "207", "\n Done.\n\n\n", 0, none},
      {"exactly_one_frame", "208", "208", " Frame:     0\r\n Done.\n\n\n", 0, std::nullopt},
  };
  const std::string head = banner();
  ASSERT_NE(head.find("==="), std::string::npos);
  for (const PrerollRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto place = [&dir](const std::string& source, const std::string& name, int sign) {
      if (source[0] == '/') return source;
      tarvik_test::write_pcm16(dir.file(name), numbered(std::stoi(source), sign));
      return dir.file(name);
    };
    const std::string ref = place(c.ref, "ref.pcm", +1);
    const std::string eval = place(c.eval, "eval.pcm", -1);
    const std::string res = dir.file("res.txt");
    const tarvik_test::BinaryRun run = tarvik_test::run_binary(
        {"-i", ref, "-o", eval, "-t", res, "-r", "8000", "-f", "160", "-l", "255", "-m"});
    const std::string startup = head + "\nReference file:  " + ref + "\n" +
                                "Evaluated file:  " + eval + "\n" + "Results text file: " + res +
                                "\n" + "Sampling frequency = 8000.00 Hz\n\n" +
                                "Frame = 160 samples\n" + "FFT length = 255 samples\n\n";
    EXPECT_EQ(run.out, startup + c.tail);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(tarvik_test::file_exists(res));
    if (c.results) {
      EXPECT_EQ(tarvik_test::read_file(res), *c.results);
    }
  }
}

}  // namespace
