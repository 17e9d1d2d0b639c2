#include "engine/frame_batch.h"

#include <algorithm>

namespace tarvik {

namespace {

// Samples of both signals kept per thread and batch: enough frames that a
// batch's analysis outweighs handing it to the threads, few enough that the
// frames in flight stay small beside the run.
constexpr size_t kBatchBytesPerThread = size_t{512} * 1024;
constexpr int kMostFramesPerThread = 64;

}  // namespace

FrameBatch::FrameBatch(const AnalysisPlan& plan, int threads)
    : plan_(plan),
      l_buf_(plan.buffers->geometry.l_buf),
      n_fft_(plan.buffers->transform.n_fft) {
  const size_t frame_bytes = 2 * static_cast<size_t>(l_buf_) * sizeof(float);
  int per_thread = static_cast<int>(
      std::min<size_t>(kMostFramesPerThread, std::max<size_t>(2, kBatchBytesPerThread / frame_bytes)));
  per_thread -= per_thread % 2;  // whole pairs of frames for the four lanes
  capacity_ = per_thread * threads;
  samples_.resize(2 * static_cast<size_t>(capacity_) * static_cast<size_t>(l_buf_));
  contributions_.resize(static_cast<size_t>(capacity_));
  scratch_.resize(static_cast<size_t>(threads));
  const size_t n = static_cast<size_t>(n_fft_);
  for (Scratch& s : scratch_) {
    s.windows.resize(4 * n);
    s.work.resize(4 * n);
    s.spectra.resize(4 * n);
  }
  if (threads > 1) pool_ = std::make_unique<WorkerPool>(threads);
}

void FrameBatch::add(const AnalysisBuffers& buffers, const FrameWork& work) {
  const size_t at = stride(count_);
  const size_t l_buf = static_cast<size_t>(l_buf_);
  std::copy_n(buffers.ref_signal.data(), l_buf, samples_.data() + 2 * at);
  std::copy_n(buffers.eval_signal.data(), l_buf, samples_.data() + 2 * at + l_buf);
  contributions_[static_cast<size_t>(count_)].work = work;
  ++count_;
}

void FrameBatch::analyse() {
  if (count_ == 0) return;
  const int threads = static_cast<int>(scratch_.size());
  if (!pool_ || count_ < 2 * threads) {
    analyse_range(0, count_, scratch_[0]);
    return;
  }
  // Consecutive stretches of about the same number of frames.
  const int per_thread = (count_ + threads - 1) / threads;
  pool_->run([this, per_thread](int k) {
    const int begin = std::min(count_, k * per_thread);
    const int end = std::min(count_, begin + per_thread);
    analyse_range(begin, end, scratch_[static_cast<size_t>(k)]);
  });
}

void FrameBatch::analyse_range(int begin, int end, Scratch& scratch) {
  const BufferGeometry& g = plan_.buffers->geometry;
  int waiting = -1;  // a frame whose spectra wait for a second one
  for (int i = begin; i < end; ++i) {
    FrameContribution& c = contributions_[static_cast<size_t>(i)];
    if (c.work.snr) {
      c.snr = seg_snr_frame(ref_samples(i) + g.frame_start, eval_samples(i) + g.frame_start,
                            g.l_frame);
    }
    if (!c.work.spectra) continue;
    if (plan_.lanes != LanePath::kFourLane) {
      spectra_of_one(i, scratch);
    } else if (waiting < 0) {
      waiting = i;
    } else {
      spectra_of_two(waiting, i, scratch);
      waiting = -1;
    }
  }
  if (waiting >= 0) spectra_of_one(waiting, scratch);
}

void FrameBatch::spectra_of_one(int i, Scratch& scratch) {
  const size_t n = static_cast<size_t>(n_fft_);
  float* const ref_window = scratch.windows.data();
  float* const eval_window = ref_window + n;
  window_signal(*plan_.buffers, ref_samples(i), ref_window);
  window_signal(*plan_.buffers, eval_samples(i), eval_window);
  const LanePath lanes = plan_.lanes == LanePath::kPlain ? LanePath::kPlain : LanePath::kTwoLane;
  real_fft_pair(ref_window, eval_window, scratch.work.data(), plan_.buffers->twiddles, lanes);
  float* const ref = scratch.spectra.data();
  float* const eval = ref + n;
  split_lane(scratch.work.data(), 2, 0, ref, n_fft_);
  split_lane(scratch.work.data(), 2, 1, eval, n_fft_);
  measure_spectra(i, ref, eval);
}

void FrameBatch::spectra_of_two(int a, int b, Scratch& scratch) {
  const size_t n = static_cast<size_t>(n_fft_);
  float* const w = scratch.windows.data();
  window_signal(*plan_.buffers, ref_samples(a), w);
  window_signal(*plan_.buffers, eval_samples(a), w + n);
  window_signal(*plan_.buffers, ref_samples(b), w + 2 * n);
  window_signal(*plan_.buffers, eval_samples(b), w + 3 * n);
  const float* const inputs[4] = {w, w + n, w + 2 * n, w + 3 * n};
  real_fft_quad(inputs, scratch.work.data(), plan_.buffers->twiddles);
  float* const s = scratch.spectra.data();
  for (int lane = 0; lane < 4; ++lane) {
    split_lane(scratch.work.data(), 4, lane, s + static_cast<size_t>(lane) * n, n_fft_);
  }
  measure_spectra(a, s, s + n);
  measure_spectra(b, s + 2 * n, s + 3 * n);
}

void FrameBatch::measure_spectra(int i, const float* ref, const float* eval) {
  FrameContribution& c = contributions_[static_cast<size_t>(i)];
  if (c.work.energies) band_energy_frame(*plan_.energies, ref, eval, n_fft_, c.bands);
  if (c.work.lsd) {
    c.lsd = lsd_frame(ref, eval, n_fft_, plan_.buffers->transform.bin_width, plan_.scan,
                      *plan_.band_edges, plan_.first_band, plan_.last_band);
  }
}

}  // namespace tarvik
