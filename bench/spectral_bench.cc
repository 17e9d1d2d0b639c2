// Micro-benchmarks of the spectral engine: the in-place real FFT at the
// transform sizes a run uses, alone, as the pair that transforms both
// windows of a frame together, as the four lanes of two frames and the
// eight lanes of four, one whole frame's window, zero fill and two
// transforms at the default 16 kHz sizes, and the measures of -m per frame:
// the log spectral distortion (two log10 calls per bin, the floor of -m)
// and the segmental SNR, one frame alone and frames side by side, beside
// the distortion's log10 calls alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "analysis/analysis_buffers.h"
#include "analysis/band_sets.h"
#include "analysis/real_fft.h"
#include "measures/log_spectral_distortion.h"
#include "measures/seg_snr.h"
#include "measures/spectrum_scan.h"
#include "tarvik/tarvik.h"

namespace {

std::vector<int16_t> noise(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> sample(-20000, 20000);
  std::vector<int16_t> s(static_cast<size_t>(count));
  for (int16_t& v : s) v = static_cast<int16_t>(sample(rng));
  return s;
}

// The transform works in place, so each iteration restores its input from a
// pristine copy first (a plain copy of n floats, small beside the transform).
void BM_RealFft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  int m = 0;
  while ((1 << m) < n) ++m;
  const std::vector<int16_t> pcm = noise(n, 11u);
  std::vector<float> input(pcm.begin(), pcm.end());
  std::vector<float> work(input.size());
  const tarvik::TwiddleTable table = tarvik::make_twiddle_table(n, m);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work.begin());
    tarvik::real_fft(work.data(), table);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealFft)->Arg(256)->Arg(512)->Arg(1024)->Arg(4096);

// Both windows of a frame in one pass: one call transforms the two signals
// into their interleaved spectra. It reads its inputs and writes another
// array, so nothing needs restoring between iterations.
void BM_RealFftPair(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  int m = 0;
  while ((1 << m) < n) ++m;
  const std::vector<int16_t> ref_pcm = noise(n, 11u);
  const std::vector<int16_t> eval_pcm = noise(n, 12u);
  const std::vector<float> ref(ref_pcm.begin(), ref_pcm.end());
  const std::vector<float> eval(eval_pcm.begin(), eval_pcm.end());
  std::vector<float> pair(2 * static_cast<size_t>(n));
  const tarvik::TwiddleTable table = tarvik::make_twiddle_table(n, m);
  for (auto _ : state) {
    tarvik::real_fft_pair(ref.data(), eval.data(), pair.data(), table);
    benchmark::DoNotOptimize(pair.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealFftPair)->Arg(256)->Arg(512)->Arg(1024)->Arg(4096);

// Two frames' windows in one pass of four lanes (where the CPU has AVX2).
void BM_RealFftQuad(benchmark::State& state) {
  if (tarvik::lanes_available() != tarvik::LanePath::kFourLane) {
    state.SkipWithError("no AVX2 on this CPU");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  int m = 0;
  while ((1 << m) < n) ++m;
  std::vector<std::vector<float>> windows;
  for (uint32_t seed = 11u; seed < 15u; ++seed) {
    const std::vector<int16_t> pcm = noise(n, seed);
    windows.emplace_back(pcm.begin(), pcm.end());
  }
  const float* const inputs[4] = {windows[0].data(), windows[1].data(), windows[2].data(),
                                  windows[3].data()};
  std::vector<float> quad(4 * static_cast<size_t>(n));
  const tarvik::TwiddleTable table = tarvik::make_twiddle_table(n, m);
  for (auto _ : state) {
    tarvik::real_fft_quad(inputs, quad.data(), table);
    benchmark::DoNotOptimize(quad.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealFftQuad)->Arg(256)->Arg(512)->Arg(1024)->Arg(4096);

// Four frames' windows in one pass of eight lanes (where the CPU has
// AVX-512F): twice the work of one BM_RealFftQuad call.
void BM_RealFftOct(benchmark::State& state) {
  if (tarvik::lanes_available(tarvik::LanePath::kEightLane) != tarvik::LanePath::kEightLane) {
    state.SkipWithError("no AVX-512F on this CPU (or its system)");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  int m = 0;
  while ((1 << m) < n) ++m;
  std::vector<std::vector<float>> windows;
  for (uint32_t seed = 11u; seed < 19u; ++seed) {
    const std::vector<int16_t> pcm = noise(n, seed);
    windows.emplace_back(pcm.begin(), pcm.end());
  }
  const float* inputs[8];
  for (size_t w = 0; w < 8; ++w) inputs[w] = windows[w].data();
  std::vector<float> oct(8 * static_cast<size_t>(n));
  const tarvik::TwiddleTable table = tarvik::make_twiddle_table(n, m);
  for (auto _ : state) {
    tarvik::real_fft_oct(inputs, oct.data(), table);
    benchmark::DoNotOptimize(oct.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealFftOct)->Arg(256)->Arg(512)->Arg(1024)->Arg(4096);

// One measured frame's spectral work at 16 kHz with the default lengths:
// both 320-sample windows, the zero fill to 512 and both transforms.
void BM_WindowAndTransform16k(benchmark::State& state) {
  auto buffers = std::make_unique<tarvik::AnalysisBuffers>();
  tarvik::prepare_analysis(*buffers, 320, 320, 16000.0f);
  const std::vector<int16_t> ref = noise(320, 21u);
  const std::vector<int16_t> eval = noise(320, 22u);
  tarvik::store_frame(*buffers, eval.data(), ref.data());
  for (auto _ : state) {
    tarvik::window_and_transform(*buffers);
    benchmark::DoNotOptimize(buffers->ref_spectrum.data());
    benchmark::DoNotOptimize(buffers->eval_spectrum.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WindowAndTransform16k);

// The delay estimate on the longest prefix it reads (30 s of each signal),
// a copy delayed by 37 samples; Arg: the sampling frequency.
void BM_DelayEstimate30s(benchmark::State& state) {
  const double fs = static_cast<double>(state.range(0));
  const size_t n = static_cast<size_t>(fs * 30);
  const std::vector<int16_t> ref = noise(static_cast<int>(n), 31u);
  std::vector<int16_t> eval(n, 0);
  for (size_t i = 37; i < n; ++i) eval[i] = static_cast<int16_t>(ref[i - 37] / 2);
  for (auto _ : state) {
    const tarvik::DelayEstimate d = tarvik::estimate_delay(ref.data(), n, eval.data(), n, fs);
    benchmark::DoNotOptimize(d.lag);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DelayEstimate30s)->Arg(8000)->Arg(16000)->Arg(48000)->Unit(benchmark::kMillisecond);

// The estimate on the utterances users have (1, 3 and 10 s at 16000 Hz,
// the same delayed copy), each estimate in a workspace of its own (as one
// run of tarvik) or in one kept from estimate to estimate (as a batch's
// thread): Args: seconds, kept (0 or 1).
void BM_DelayEstimateShort(benchmark::State& state) {
  const double fs = 16000;
  const size_t n = static_cast<size_t>(fs * static_cast<double>(state.range(0)));
  const bool kept = state.range(1) != 0;
  const std::vector<int16_t> ref = noise(static_cast<int>(n), 31u);
  std::vector<int16_t> eval(n, 0);
  for (size_t i = 37; i < n; ++i) eval[i] = static_cast<int16_t>(ref[i - 37] / 2);
  tarvik::DelayWorkspace workspace;
  for (auto _ : state) {
    const tarvik::DelayEstimate d =
        kept ? tarvik::estimate_delay(ref.data(), n, eval.data(), n, fs, workspace)
             : tarvik::estimate_delay(ref.data(), n, eval.data(), n, fs);
    benchmark::DoNotOptimize(d.lag);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DelayEstimateShort)
    ->ArgsProduct({{1, 3, 10}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The log spectral distortion of four frames at 16 kHz with the default
// lengths (256 bins over the default band set: 2048 log10 calls), from the
// eight interleaved spectra the eight-lane transform leaves. Arg 1: the
// frames one by one; 4: side by side (needs AVX2). Items: frames.
void BM_Distortion16k(benchmark::State& state) {
  const int side_by_side = static_cast<int>(state.range(0));
  if (side_by_side > 1 && tarvik::lanes_available() != tarvik::LanePath::kFourLane) {
    state.SkipWithError("no AVX2");
    return;
  }
  tarvik::CriticalBandSet edges{};
  edges[0] = 3750.0f;
  edges[1] = 7300.0f;
  edges[2] = 8000.0f;
  edges[3] = 8000.0f;
  const float bin_width = 16000.0f / 512.0f;
  const tarvik::SpectrumScan scan = tarvik::start_spectrum_scan(0, edges, bin_width);
  const tarvik::LsdWalk walk = tarvik::make_lsd_walk(scan, edges, bin_width, 512, 0, 24);
  const std::vector<int16_t> pcm = noise(8 * 512, 41u);
  const std::vector<float> spectra(pcm.begin(), pcm.end());
  tarvik::LsdFrame frames[4];
  for (auto _ : state) {
    if (side_by_side > 1) {
      tarvik::lsd_frames(walk, spectra.data(), 8, 0, 512, 4, frames);
    } else {
      for (int f = 0; f < 4; ++f) frames[f] = tarvik::lsd_frame(walk, spectra.data(), 8, 2 * f, 512);
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(4 * state.iterations());
}
BENCHMARK(BM_Distortion16k)->Arg(1)->Arg(4);

// The floor of BM_Distortion16k: its 2048 log10 calls alone, on the same
// arguments (each bin's guarded power of the same eight spectra), one after
// the other. Items: frames.
void BM_Log10Alone16k(benchmark::State& state) {
  const std::vector<int16_t> pcm = noise(8 * 512, 41u);
  std::vector<double> args;
  for (size_t k = 1; k <= 256; ++k) {
    for (size_t lane = 0; lane < 8; ++lane) {
      const double re = static_cast<float>(pcm[8 * k + lane]);
      const double im = static_cast<float>(pcm[8 * (512 - k) + lane]);
      args.push_back((re * re + im * im) + 0.00001);
    }
  }
  std::vector<double> logs(args.size());
  for (auto _ : state) {
    for (size_t j = 0; j < args.size(); ++j) logs[j] = std::log10(args[j]);
    benchmark::DoNotOptimize(logs.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(4 * state.iterations());
}
BENCHMARK(BM_Log10Alone16k);

// The segmental SNR figures of four 320-sample frames. Arg 1: one by one;
// 4: side by side (needs AVX2). Items: frames.
void BM_SegSnr16k(benchmark::State& state) {
  const int side_by_side = static_cast<int>(state.range(0));
  if (side_by_side > 1 && tarvik::lanes_available() != tarvik::LanePath::kFourLane) {
    state.SkipWithError("no AVX2");
    return;
  }
  const std::vector<int16_t> ref = noise(4 * 320, 51u);
  const std::vector<int16_t> eval = noise(4 * 320, 52u);
  const int16_t* const ref_at[4] = {&ref[0], &ref[320], &ref[640], &ref[960]};
  const int16_t* const eval_at[4] = {&eval[0], &eval[320], &eval[640], &eval[960]};
  tarvik::SegSnrFrame frames[4];
  for (auto _ : state) {
    if (side_by_side > 1) {
      tarvik::seg_snr_frames(ref_at, eval_at, 4, 320, frames);
    } else {
      for (int f = 0; f < 4; ++f) frames[f] = tarvik::seg_snr_frame(ref_at[f], eval_at[f], 320);
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(4 * state.iterations());
}
BENCHMARK(BM_SegSnr16k)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
