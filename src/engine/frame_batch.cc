#include "engine/frame_batch.h"

#include <algorithm>

namespace tarvik {

namespace {

// Bytes of the frames in flight (both signals' samples and the
// contributions) per thread: enough frames that a batch's analysis
// outweighs handing it to a thread, few enough that the frames in flight
// stay small beside the run. With several threads they are shared out
// among the threads' batches and the one being filled.
constexpr size_t kBatchBytesPerThread = size_t{128} * 1024;
constexpr int kMostFramesPerBatch = 256;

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

FrameBatch::FrameBatch(const BufferGeometry& geometry, int capacity, int bands)
    : l_frame_(geometry.l_frame),
      l_hist_(geometry.l_hist),
      capacity_(capacity),
      room_(geometry.l_hist + capacity * geometry.l_frame) {
  ref_.reset(new int16_t[static_cast<size_t>(room_)]);
  eval_.reset(new int16_t[static_cast<size_t>(room_)]);
  ref_at_ = ref_.get();
  eval_at_ = eval_.get();
  starts_.resize(static_cast<size_t>(capacity));
  contributions_.resize(static_cast<size_t>(capacity));
  const size_t per_frame = 2 * static_cast<size_t>(bands);
  band_means_.resize(per_frame * static_cast<size_t>(capacity));
  for (size_t i = 0; i < contributions_.size(); ++i) {
    double* const means = band_means_.data() + i * per_frame;
    contributions_[i].bands = BandEnergyFrame{means, means + bands};
  }
}

void FrameBatch::start_run(const int16_t* ref_preroll, const int16_t* eval_preroll,
                           int l_preroll) {
  count_ = 0;
  source_ = nullptr;
  length_ = l_hist_;
  const size_t silence = static_cast<size_t>(l_hist_ - l_preroll);
  ref_at_ = ref_.get();
  eval_at_ = eval_.get();
  std::fill_n(ref_.get(), silence, int16_t{0});
  std::fill_n(eval_.get(), silence, int16_t{0});
  if (l_preroll > 0) {
    std::copy_n(ref_preroll, l_preroll, ref_.get() + silence);
    std::copy_n(eval_preroll, l_preroll, eval_.get() + silence);
  }
}

void FrameBatch::start_after(const FrameBatch& previous) {
  count_ = 0;
  length_ = l_hist_;
  source_ = previous.source_;
  if (source_ != nullptr) {
    // The history is read with the frames.
    first_ = previous.first_ + previous.length_ - l_hist_;
    return;
  }
  const std::ptrdiff_t from = previous.length_ - l_hist_;
  ref_at_ = ref_.get();
  eval_at_ = eval_.get();
  std::copy_n(previous.ref_.get() + from, l_hist_, ref_.get());
  std::copy_n(previous.eval_.get() + from, l_hist_, eval_.get());
}

void FrameBatch::keep_history() {
  count_ = 0;
  if (source_ != nullptr) {
    first_ += length_ - l_hist_;
    length_ = l_hist_;
    return;
  }
  const std::ptrdiff_t from = length_ - l_hist_;
  std::copy_n(ref_.get() + from, l_hist_, ref_.get());
  std::copy_n(eval_.get() + from, l_hist_, eval_.get());
  length_ = l_hist_;
}

void FrameBatch::start_in_place(const FrameSource& source) {
  count_ = 0;
  length_ = l_hist_;
  source_ = &source;
  first_ = -static_cast<int64_t>(l_hist_);
}

void FrameBatch::add(const int16_t* ref, const int16_t* eval, const FrameWork* work) {
  const size_t at = static_cast<size_t>(length_);
  // A frame without work is read only as history: the windows of the
  // frames after it reach back l_hist samples, into its last ones at most
  // (none where the window is no longer than the frame).
  const int kept = work != nullptr ? l_frame_ : std::min(l_hist_, l_frame_);
  const size_t from = static_cast<size_t>(l_frame_ - kept);
  std::copy_n(ref + from, kept, ref_.get() + at + from);
  std::copy_n(eval + from, kept, eval_.get() + at + from);
  add_in_place(work);
}

bool FrameBatch::read_samples(std::vector<int16_t>& ref, std::vector<int16_t>& eval) {
  if (source_ == nullptr) return true;
  const size_t length = static_cast<size_t>(length_);
  if (ref.size() < length) ref.resize(static_cast<size_t>(room_));
  if (eval.size() < length) eval.resize(static_cast<size_t>(room_));
  ref_at_ = ref.data();
  eval_at_ = eval.data();
  return source_->read(first_, length, ref.data(), eval.data());
}

void FrameBatch::add_in_place(const FrameWork* work) {
  const size_t at = static_cast<size_t>(length_);
  if (work != nullptr) {
    starts_[static_cast<size_t>(count_)] = at - static_cast<size_t>(l_hist_);
    contributions_[static_cast<size_t>(count_)].work = *work;
    ++count_;
  }
  length_ += l_frame_;
}

FrameAnalysis::FrameAnalysis(const AnalysisPlan& plan, int threads, int bands)
    : plan_(plan), n_fft_(plan.buffers->transform.n_fft) {
  const size_t frame_bytes =
      2 * static_cast<size_t>(plan.buffers->geometry.l_frame) * sizeof(int16_t) +
      sizeof(FrameContribution) + 2 * static_cast<size_t>(bands) * sizeof(double) +
      sizeof(size_t);
  batch_count_ = threads == 1 ? 2 : threads + 1;
  const size_t batch_bytes =
      kBatchBytesPerThread * static_cast<size_t>(threads) / static_cast<size_t>(batch_count_);
  const int group = std::max(2, frames_per_pass(plan.lanes));
  int frames = static_cast<int>(std::min<size_t>(
      kMostFramesPerBatch, std::max<size_t>(static_cast<size_t>(group), batch_bytes / frame_bytes)));
  frames -= frames % group;  // whole passes of the widest lanes
  // One thread gains nothing from more than the frames one pass of the
  // widest lanes takes at once.
  batch_capacity_ = threads == 1 ? group : frames;
  scratch_.resize(static_cast<size_t>(threads));
  const size_t windows = 2 * static_cast<size_t>(group) * static_cast<size_t>(n_fft_);
  for (Scratch& s : scratch_) {
    s.windows.resize(windows);
    s.work.resize(windows);
  }
  if (threads > 1) pool_ = std::make_unique<WorkerPool>(threads);
}

FrameAnalysis::~FrameAnalysis() { pool_.reset(); }

void FrameAnalysis::start(FrameBatch& batch) {
  if (!pool_) {
    batch.read_failed_ = !batch.read_samples(scratch_[0].ref, scratch_[0].eval);
    if (!batch.read_failed_) analyse(batch, scratch_[0]);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(done_mutex_);
    batch.analysed_ = false;
    batch.read_failed_ = false;
  }
  pool_->submit([this, &batch](int k) {
    Scratch& scratch = scratch_[static_cast<size_t>(k)];
    const bool read = batch.read_samples(scratch.ref, scratch.eval);
    if (read) analyse(batch, scratch);
    {
      std::lock_guard<std::mutex> lock(done_mutex_);
      batch.analysed_ = true;
      batch.read_failed_ = !read;
    }
    done_.notify_all();
  });
}

void FrameAnalysis::wait(FrameBatch& batch) {
  std::unique_lock<std::mutex> lock(done_mutex_);
  done_.wait(lock, [&batch] { return batch.analysed_; });
}

void FrameAnalysis::analyse(FrameBatch& batch, Scratch& scratch) const {
  const BufferGeometry& g = plan_.buffers->geometry;
  const int group = frames_per_pass(plan_.lanes);
  // Where the lanes are four or eight wide the CPU has AVX2, and four
  // frames' SNR sums go side by side.
  if (group >= 2) snr_of_frames(batch);
  int waiting[4];  // frames whose spectra wait for a full pass
  int count = 0;
  for (int i = 0; i < batch.count(); ++i) {
    FrameContribution& c = batch.contribution(i);
    if (c.work.find_silent) {
      // The frame as it came: the newest samples of its buffer.
      const int16_t* const frame = batch.ref_samples(i) + g.l_hist;
      c.work.silent = std::all_of(frame, frame + g.l_frame, [](int16_t s) { return s == 0; });
    }
    if (c.work.snr && group < 2) {
      c.snr = seg_snr_frame(batch.ref_samples(i) + g.frame_start,
                            batch.eval_samples(i) + g.frame_start, g.l_frame);
    }
    if (c.work.levels) {
      c.ref_level_db = frame_level_db(batch.ref_samples(i) + g.frame_start, g.l_frame);
      c.eval_level_db = frame_level_db(batch.eval_samples(i) + g.frame_start, g.l_frame);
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

void FrameAnalysis::snr_of_frames(FrameBatch& batch) const {
  const BufferGeometry& g = plan_.buffers->geometry;
  int frames[4];
  const int16_t* ref[4];
  const int16_t* eval[4];
  SegSnrFrame snr[4];
  int count = 0;
  for (int i = 0; i < batch.count(); ++i) {
    if (batch.contribution(i).work.snr) {
      frames[count] = i;
      ref[count] = batch.ref_samples(i) + g.frame_start;
      eval[count] = batch.eval_samples(i) + g.frame_start;
      ++count;
    }
    if (count == 4 || (count > 0 && i + 1 == batch.count())) {
      seg_snr_frames(ref, eval, count, g.l_frame, snr);
      for (int f = 0; f < count; ++f) batch.contribution(frames[f]).snr = snr[f];
      count = 0;
    }
  }
}

void FrameAnalysis::spectra_of(FrameBatch& batch, const int* frames, int count,
                               Scratch& scratch) const {
  // A short group at the end of a batch goes through the next narrower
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
  // The measures read both spectra where the transform left them.
  measure_spectra(batch.contribution(i), scratch.work.data(), 2, 0, true, true);
}

void FrameAnalysis::spectra_of_two(FrameBatch& batch, int a, int b, Scratch& scratch) const {
  const size_t n = static_cast<size_t>(n_fft_);
  float* const w = scratch.windows.data();
  window_signal_wide(*plan_.buffers, batch.ref_samples(a), w);
  window_signal_wide(*plan_.buffers, batch.eval_samples(a), w + n);
  window_signal_wide(*plan_.buffers, batch.ref_samples(b), w + 2 * n);
  window_signal_wide(*plan_.buffers, batch.eval_samples(b), w + 3 * n);
  const float* const inputs[4] = {w, w + n, w + 2 * n, w + 3 * n};
  const float* const quad = scratch.work.data();
  real_fft_quad(inputs, scratch.work.data(), plan_.buffers->twiddles);
  FrameContribution& first = batch.contribution(a);
  FrameContribution& second = batch.contribution(b);
  // Both frames' band sums side by side in the four lanes where both need
  // them.
  const bool both = first.work.energies && second.work.energies;
  if (both) band_energy_two_frames(*plan_.energies, quad, 4, 0, n_fft_, first.bands, second.bands);
  // And their distortions side by side.
  const bool both_lsd = first.work.lsd && second.work.lsd;
  if (both_lsd) {
    LsdFrame lsd[2];
    lsd_frames(*plan_.lsd_walk, quad, 4, 0, n_fft_, 2, lsd);
    first.lsd = lsd[0];
    second.lsd = lsd[1];
  }
  measure_spectra(first, quad, 4, 0, !both, !both_lsd);
  measure_spectra(second, quad, 4, 2, !both, !both_lsd);
}

void FrameAnalysis::spectra_of_four(FrameBatch& batch, const int* frames,
                                    Scratch& scratch) const {
  const size_t n = static_cast<size_t>(n_fft_);
  float* const w = scratch.windows.data();
  const float* inputs[8];
  for (size_t f = 0; f < 4; ++f) {
    float* const ref = w + 2 * f * n;
    window_signal_wide(*plan_.buffers, batch.ref_samples(frames[f]), ref);
    window_signal_wide(*plan_.buffers, batch.eval_samples(frames[f]), ref + n);
    inputs[2 * f] = ref;
    inputs[2 * f + 1] = ref + n;
  }
  const float* const oct = scratch.work.data();
  real_fft_oct(inputs, scratch.work.data(), plan_.buffers->twiddles);
  // The four frames' distortions side by side where all four need them.
  bool all_lsd = true;
  for (size_t f = 0; f < 4; ++f) all_lsd = all_lsd && batch.contribution(frames[f]).work.lsd;
  if (all_lsd) {
    LsdFrame lsd[4];
    lsd_frames(*plan_.lsd_walk, oct, 8, 0, n_fft_, 4, lsd);
    for (size_t f = 0; f < 4; ++f) batch.contribution(frames[f]).lsd = lsd[f];
  }
  // Frame f's spectra in lanes 2f and 2f + 1; each half of the lanes holds
  // two frames, whose band sums go side by side where both need them.
  for (size_t half = 0; half < 2; ++half) {
    FrameContribution& first = batch.contribution(frames[2 * half]);
    FrameContribution& second = batch.contribution(frames[2 * half + 1]);
    const int lane = 4 * static_cast<int>(half);
    const bool both = first.work.energies && second.work.energies;
    if (both) {
      band_energy_two_frames(*plan_.energies, oct, 8, lane, n_fft_, first.bands, second.bands);
    }
    measure_spectra(first, oct, 8, lane, !both, !all_lsd);
    measure_spectra(second, oct, 8, lane + 2, !both, !all_lsd);
  }
}

void FrameAnalysis::measure_spectra(FrameContribution& c, const float* spectra, int lanes,
                                    int lane, bool energies_due, bool lsd_due) const {
  if (c.work.energies && energies_due) {
    band_energy_frame(*plan_.energies, spectra, lanes, lane, n_fft_, c.bands);
  }
  if (c.work.lsd && lsd_due) c.lsd = lsd_frame(*plan_.lsd_walk, spectra, lanes, lane, n_fft_);
}

}  // namespace tarvik
