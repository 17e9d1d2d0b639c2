#include "engine/frame_batch.h"

#include <algorithm>

namespace tarvik {

namespace {

// Samples of both signals kept per thread and batch: enough frames that a
// batch's analysis outweighs handing it to the threads, few enough that the
// frames in flight stay small beside the run.
constexpr size_t kBatchBytesPerThread = size_t{64} * 1024;
constexpr int kMostFramesPerThread = 32;
// Frames a thread takes from a batch at a time (whole groups of four for
// the eight lanes); threads that run late take fewer chunks.
constexpr int kChunkFrames = 8;

// Frames whose windows share one transform pass: four through eight lanes,
// two through four, else one (both windows of a frame through the pair).
int frames_per_pass(LanePath lanes) {
  switch (lanes) {
    case LanePath::kEightLane:
      return 4;
    case LanePath::kFourLane:
      return 2;
    case LanePath::kPlain:
    case LanePath::kTwoLane:
      break;
  }
  return 1;
}

}  // namespace

FrameBatch::FrameBatch(int l_buf, int capacity) : l_buf_(l_buf), capacity_(capacity) {
  samples_.resize(2 * static_cast<size_t>(capacity) * static_cast<size_t>(l_buf));
  contributions_.resize(static_cast<size_t>(capacity));
}

void FrameBatch::add(const AnalysisBuffers& buffers, const FrameWork& work) {
  const size_t l_buf = static_cast<size_t>(l_buf_);
  float* const at = samples_.data() + 2 * offset(count_);
  std::copy_n(buffers.ref_signal.data(), l_buf, at);
  std::copy_n(buffers.eval_signal.data(), l_buf, at + l_buf);
  contributions_[static_cast<size_t>(count_)].work = work;
  ++count_;
}

FrameAnalysis::FrameAnalysis(const AnalysisPlan& plan, int threads)
    : plan_(plan), n_fft_(plan.buffers->transform.n_fft) {
  const size_t frame_bytes = 2 * static_cast<size_t>(plan.buffers->geometry.l_buf) * sizeof(float);
  const int group = std::max(2, frames_per_pass(plan.lanes));
  int per_thread = static_cast<int>(std::min<size_t>(
      kMostFramesPerThread,
      std::max<size_t>(static_cast<size_t>(group), kBatchBytesPerThread / frame_bytes)));
  per_thread -= per_thread % group;
  // One thread gains nothing from more than the frames one pass of the
  // widest lanes takes at once.
  batch_capacity_ = threads == 1 ? group : per_thread * threads;
  scratch_.resize(static_cast<size_t>(threads));
  const size_t windows = 2 * static_cast<size_t>(group) * static_cast<size_t>(n_fft_);
  for (Scratch& s : scratch_) {
    s.windows.resize(windows);
    s.work.resize(windows);
  }
  if (threads > 1) pool_ = std::make_unique<WorkerPool>(threads);
}

void FrameAnalysis::start(FrameBatch& batch) {
  if (!pool_) {
    analyse_range(batch, 0, batch.count(), scratch_[0]);
    return;
  }
  next_chunk_.store(0, std::memory_order_relaxed);
  pool_->start([this, &batch](int k) {
    const int count = batch.count();
    for (;;) {
      const int begin = next_chunk_.fetch_add(1, std::memory_order_relaxed) * kChunkFrames;
      if (begin >= count) return;
      analyse_range(batch, begin, std::min(count, begin + kChunkFrames),
                    scratch_[static_cast<size_t>(k)]);
    }
  });
}

void FrameAnalysis::wait() {
  if (pool_) pool_->wait();
}

void FrameAnalysis::analyse_range(FrameBatch& batch, int begin, int end, Scratch& scratch) const {
  const BufferGeometry& g = plan_.buffers->geometry;
  const int group = frames_per_pass(plan_.lanes);
  int waiting[4];  // frames whose spectra wait for a full pass
  int count = 0;
  for (int i = begin; i < end; ++i) {
    FrameContribution& c = batch.contribution(i);
    if (c.work.snr) {
      c.snr = seg_snr_frame(batch.ref_samples(i) + g.frame_start,
                            batch.eval_samples(i) + g.frame_start, g.l_frame);
    }
    if (!c.work.spectra) continue;
    waiting[count++] = i;
    if (count == group) {
      spectra_of(batch, waiting, count, scratch);
      count = 0;
    }
  }
  spectra_of(batch, waiting, count, scratch);
}

void FrameAnalysis::spectra_of(FrameBatch& batch, const int* frames, int count,
                               Scratch& scratch) const {
  // A short group at the end of a range goes through the next narrower
  // passes: three frames as two and one.
  int k = 0;
  if (count == 4) {
    spectra_of_four(batch, frames, scratch);
    k = 4;
  }
  if (count - k >= 2 && frames_per_pass(plan_.lanes) >= 2) {
    spectra_of_two(batch, frames[k], frames[k + 1], scratch);
    k += 2;
  }
  for (; k < count; ++k) spectra_of_one(batch, frames[k], scratch);
}

void FrameAnalysis::spectra_of_one(FrameBatch& batch, int i, Scratch& scratch) const {
  const size_t n = static_cast<size_t>(n_fft_);
  float* const ref_window = scratch.windows.data();
  float* const eval_window = ref_window + n;
  window_signal(*plan_.buffers, batch.ref_samples(i), ref_window);
  window_signal(*plan_.buffers, batch.eval_samples(i), eval_window);
  const LanePath lanes = plan_.lanes == LanePath::kPlain ? LanePath::kPlain : LanePath::kTwoLane;
  real_fft_pair(ref_window, eval_window, scratch.work.data(), plan_.buffers->twiddles, lanes);
  // The spectra take the windows' place (the transform has read them).
  split_lane(scratch.work.data(), 2, 0, ref_window, n_fft_);
  split_lane(scratch.work.data(), 2, 1, eval_window, n_fft_);
  measure_spectra(batch.contribution(i), ref_window, eval_window);
}

void FrameAnalysis::spectra_of_two(FrameBatch& batch, int a, int b, Scratch& scratch) const {
  const size_t n = static_cast<size_t>(n_fft_);
  float* const w = scratch.windows.data();
  window_signal(*plan_.buffers, batch.ref_samples(a), w);
  window_signal(*plan_.buffers, batch.eval_samples(a), w + n);
  window_signal(*plan_.buffers, batch.ref_samples(b), w + 2 * n);
  window_signal(*plan_.buffers, batch.eval_samples(b), w + 3 * n);
  const float* const inputs[4] = {w, w + n, w + 2 * n, w + 3 * n};
  real_fft_quad(inputs, scratch.work.data(), plan_.buffers->twiddles);
  float* const spectra[4] = {w, w + n, w + 2 * n, w + 3 * n};
  split_four_lanes(scratch.work.data(), spectra, n_fft_);
  measure_spectra(batch.contribution(a), w, w + n);
  measure_spectra(batch.contribution(b), w + 2 * n, w + 3 * n);
}

void FrameAnalysis::spectra_of_four(FrameBatch& batch, const int* frames,
                                    Scratch& scratch) const {
  const size_t n = static_cast<size_t>(n_fft_);
  float* const w = scratch.windows.data();
  const float* inputs[8];
  for (size_t f = 0; f < 4; ++f) {
    float* const ref = w + 2 * f * n;
    window_signal(*plan_.buffers, batch.ref_samples(frames[f]), ref);
    window_signal(*plan_.buffers, batch.eval_samples(frames[f]), ref + n);
    inputs[2 * f] = ref;
    inputs[2 * f + 1] = ref + n;
  }
  real_fft_oct(inputs, scratch.work.data(), plan_.buffers->twiddles);
  float* spectra[8];
  for (size_t k = 0; k < 8; ++k) spectra[k] = w + k * n;
  split_eight_lanes(scratch.work.data(), spectra, n_fft_);
  for (size_t f = 0; f < 4; ++f) {
    measure_spectra(batch.contribution(frames[f]), spectra[2 * f], spectra[2 * f + 1]);
  }
}

void FrameAnalysis::measure_spectra(FrameContribution& c, const float* ref,
                                    const float* eval) const {
  if (c.work.energies) band_energy_frame(*plan_.energies, ref, eval, n_fft_, c.bands);
  if (c.work.lsd) {
    c.lsd = lsd_frame(ref, eval, n_fft_, plan_.buffers->transform.bin_width, plan_.scan,
                      *plan_.band_edges, plan_.first_band, plan_.last_band);
  }
}

}  // namespace tarvik
