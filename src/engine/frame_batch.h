// Frames in flight: the frames given since their figures were last added
// to the run sums, analysed together and handed back in frame order.
//
// A frame's figures depend only on its own samples until they are added to
// the run sums, so the frames of a batch are analysed in any order and on
// any thread: four frames' reference and evaluated windows share one
// eight-lane transform where the CPU has it (two frames' a four-lane one),
// and with several threads each
// full batch is analysed on a thread of its own while the caller fills the
// next ones. The contributions are then added one frame after the other,
// batch after batch, in the order the frames came, which gives the run
// sums the bits of a frame-by-frame run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "analysis/analysis_buffers.h"
#include "analysis/band_sets.h"
#include "analysis/real_fft.h"
#include "engine/frame_source.h"
#include "engine/worker_pool.h"
#include "measures/band_energy_ratio.h"
#include "measures/log_spectral_distortion.h"
#include "measures/seg_snr.h"
#include "measures/spectrum_scan.h"

namespace tarvik {

// The work one frame needs.
struct FrameWork {
  bool snr = false;       // segmental SNR of its samples
  bool spectra = false;   // windows and transforms of both signals
  bool energies = false;  // band energies of the spectra
  bool lsd = false;       // distortion of the spectra
  bool silent = false;    // the reference frame is digital silence (no work of its own)
  bool find_silent = false;  // `silent` is found where the frame is analysed
  bool levels = false;       // both signals' levels, for the frame's record
};

// One frame's contributions to the run sums (those its work computed).
struct FrameContribution {
  FrameWork work;
  SegSnrFrame snr;
  LsdFrame lsd;
  BandEnergyFrame bands;
  double ref_level_db = 0;  // with work.levels
  double eval_level_db = 0;
};

// The samples of a run of consecutive frames and, once analysed, the
// contributions of those of them with work due. Both signals' 16-bit
// samples are kept as they came, one stretch per signal: the history the
// first frame's window reaches back into, then every frame's samples (also
// those of frames without work, which later windows reach back into). The
// conversion and the windowing happen where the frames are analysed.
//
// A batch that reads its frames in place holds no samples until it is
// analysed: it keeps where its stretch lies in a FrameSource, and the
// analysis reads the stretch (history and frames) into its thread's own
// arrays first. Its own arrays are then never touched (nor, as they are
// left unset, given memory by the system), so that a ring of many such
// batches costs only their contributions.
class FrameBatch {
 public:
  // Room for `capacity` frames with work and `capacity` frames in all,
  // with the means of `bands` bands each.
  FrameBatch(const BufferGeometry& geometry, int capacity, int bands);

  // Frames with work taken.
  int count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // No room for another frame.
  bool full() const { return count_ == capacity_ || length_ + l_frame_ > room_; }

  // Starts the stretch with the history before the run's first frame:
  // silence, with the pre-roll (l_preroll samples, or none when null) at
  // its end.
  void start_run(const int16_t* ref_preroll, const int16_t* eval_preroll, int l_preroll);
  // Starts the stretch with the history that the last frame of `previous`
  // leaves, and no frame.
  void start_after(const FrameBatch& previous);
  // The same for a batch that goes on after its own last frame.
  void keep_history();
  // From now on the frames are read in place from `source`, the next
  // frame being frame 0 of the source's positions (and every batch started
  // after this one reads its frames in place too).
  void start_in_place(const FrameSource& source);
  bool in_place() const { return source_ != nullptr; }
  // Drops the contributions (the frames' samples stay as they are).
  void clear() { count_ = 0; }

  // Takes the next frame's samples; with work due (not null) the frame is
  // the batch's next frame with work.
  void add(const int16_t* ref, const int16_t* eval, const FrameWork* work);
  // The same for a batch that reads its frames in place.
  void add_in_place(const FrameWork* work);
  // The stretch read in place into `ref` and `eval` (the analysing
  // thread's own, made large enough); false when the source failed. A
  // batch of given samples has them already.
  bool read_samples(std::vector<int16_t>& ref, std::vector<int16_t>& eval);
  // The source's read failed (under FrameAnalysis's lock, as analysed_).
  bool read_failed() const { return read_failed_; }
  const FrameSource* source() const { return source_; }

  // The l_buf samples of frame i's signal buffer, laid out as a
  // SignalBuffer: history, then the frame.
  // Of a batch read in place, valid while it is analysed.
  const int16_t* ref_samples(int i) const { return ref_at_ + start(i); }
  const int16_t* eval_samples(int i) const { return eval_at_ + start(i); }
  FrameContribution& contribution(int i) { return contributions_[static_cast<size_t>(i)]; }

 private:
  friend class FrameAnalysis;
  bool analysed_ = true;  // the contributions are there (under FrameAnalysis's lock)
  bool read_failed_ = false;

  size_t start(int i) const { return starts_[static_cast<size_t>(i)]; }

  int l_frame_;
  int l_hist_;
  int capacity_;
  int room_;        // samples the stretch holds
  int length_ = 0;  // samples in the stretch
  int count_ = 0;
  std::unique_ptr<int16_t[]> ref_;  // left unset until written
  std::unique_ptr<int16_t[]> eval_;
  const int16_t* ref_at_ = nullptr;  // where the stretch is: ref_, or the analysing thread's
  const int16_t* eval_at_ = nullptr;
  std::vector<size_t> starts_;  // where frame i's signal buffer begins
  std::vector<FrameContribution> contributions_;
  std::vector<double> band_means_;  // per frame: the reference's, then the evaluated's
  const FrameSource* source_ = nullptr;  // where the samples are read in place from
  int64_t first_ = 0;                    // the source position of the stretch's first sample
};

// What every frame's analysis reads; none of it changes during a run.
struct AnalysisPlan {
  const AnalysisBuffers* buffers = nullptr;   // geometry, window, twiddle table
  const BandEnergyRatio* energies = nullptr;  // the bands' bins and scale
  const LsdWalk* lsd_walk = nullptr;          // the distortion's bins
  LanePath lanes = LanePath::kPlain;
};

// Analyses batches: on the calling thread with one thread, else each batch
// as one task on the first free thread of its own, while the caller goes
// on: the batches in flight are analysed side by side, and a thread held up
// holds up only its own batch.
class FrameAnalysis {
 public:
  // `bands`: the bands whose means a frame in flight keeps.
  FrameAnalysis(const AnalysisPlan& plan, int threads, int bands);
  // Waits for the batches in flight.
  ~FrameAnalysis();

  // Batches the caller keeps in turn: two with one thread, one more than
  // the threads with several (one filled while each thread analyses one).
  int batch_count() const { return batch_count_; }
  // Frames per batch: with one thread those of one pass (four with the
  // eight lanes, else two); with more, a few dozen, fewer for long frames.
  int batch_capacity() const { return batch_capacity_; }

  // Computes the contributions of every frame of `batch`; with several
  // threads it returns at once and the batch must be left alone until
  // wait(batch) has returned.
  void start(FrameBatch& batch);
  void wait(FrameBatch& batch);

 private:
  // Working arrays of one thread: the windows of one pass (eight with the
  // eight lanes, else four) and their interleaved transform, which the
  // measures read as it is.
  struct Scratch {
    std::vector<float> windows;
    std::vector<float> work;
    std::vector<int16_t> ref;  // a stretch read in place
    std::vector<int16_t> eval;
  };

  void analyse(FrameBatch& batch, Scratch& scratch) const;
  // The segmental SNR figures of the batch's frames that need them, four
  // frames at a time side by side (needs the CPU's AVX2).
  void snr_of_frames(FrameBatch& batch) const;
  // The spectra of `count` frames (at most four) waiting for a pass.
  void spectra_of(FrameBatch& batch, const int* frames, int count, Scratch& scratch) const;
  void spectra_of_one(FrameBatch& batch, int i, Scratch& scratch) const;
  void spectra_of_two(FrameBatch& batch, int a, int b, Scratch& scratch) const;
  void spectra_of_four(FrameBatch& batch, const int* frames, Scratch& scratch) const;
  // The measures of frame c from the spectra interleaved in `lanes` lanes,
  // its reference spectrum in lane `lane` and its evaluated one beside it;
  // its band energies only when `energies_due`, its distortion only when
  // `lsd_due` (not already taken).
  void measure_spectra(FrameContribution& c, const float* spectra, int lanes, int lane,
                       bool energies_due, bool lsd_due) const;

  AnalysisPlan plan_;
  int n_fft_ = 0;
  int batch_count_ = 2;
  int batch_capacity_ = 0;
  std::vector<Scratch> scratch_;  // one per thread
  std::mutex done_mutex_;
  std::condition_variable done_;
  // Last, so that its threads are done before the rest goes.
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace tarvik
