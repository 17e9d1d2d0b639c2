// The engine's state: everything one comparison keeps, set up once from the
// settings. Engine and Stream are thin handles on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analysis_buffers.h"
#include "analysis/band_sets.h"
#include "analysis/real_fft.h"
#include "engine/frame_batch.h"
#include "engine/frame_record_queue.h"
#include "engine/frame_source.h"
#include "measures/band_energy_ratio.h"
#include "measures/log_spectral_distortion.h"
#include "measures/seg_snr.h"
#include "measures/spectrum_scan.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// The failure text of a band set that cannot be used (empty for none).
std::string band_set_failure_text(const PreparedBandSet& prepared);

class EngineCore {
 public:
  // Throws Error on settings outside their ranges and on a band set that
  // cannot be used. `table` replaces the built-in band sets (for tests).
  explicit EngineCore(const Settings& settings, const BandSetTable& table = crit_band_sets);

  const Setup& setup() const { return setup_; }
  bool preroll_due() const { return setup_.preroll_length > 0 && !preroll_given_; }

  void add_preroll(const int16_t* reference, const int16_t* evaluated);
  void add_frame(const int16_t* reference, const int16_t* evaluated, FrameGates gates);

  // With several threads and no level gate, before the first frame: the
  // frames from now on are read by the engine threads from `source`
  // (kept as long as the engine), the caller giving only each frame's gates
  // through add_frame_in_place(). Returns false, and changes nothing,
  // where the engine does not read in place (one thread: the batches are
  // too small to read each alone; a level gate: it decides on the calling
  // thread which frames are measured); the caller then gives the samples.
  bool read_frames_from(std::shared_ptr<const FrameSource> source);
  void add_frame_in_place(FrameGates gates);
  // Completes the frames in flight first, so not const.
  Results results();
  void set_frame_record_observer(FrameRecordObserver observer);

 private:
  FrameRecordQueue records_;
  void fill_record(FrameRecord& record, const FrameContribution& c);
  // The frame form's one path: `reference` and `evaluated` are null for a
  // frame read in place.
  void take_frame(const int16_t* reference, const int16_t* evaluated, FrameGates gates);

  Setup setup_;
  int16_t l_frame_ = 0;
  int16_t l_fft_ = 0;
  int16_t first_band_ = 0;
  int16_t last_band_ = 0;
  BandSet bands_;
  SpectrumScan scan_;  // the same start for every frame

  // Which work the wanted figures need.
  bool want_energies_ = false;
  bool want_snr_ = false;
  bool want_lsd_ = false;

  AnalysisBuffers buffers_;
  BandEnergyRatio energies_;
  SegSnr snr_;
  LogSpectralDistortion lsd_;
  LsdWalk lsd_walk_;

  // The frames given but not yet added to the run sums: a ring of batches,
  // one filled while those before it may be analysed on the threads; they
  // are added to the run sums in ring order, which is frame order. The
  // analysis comes after them, so that it is destroyed first: its threads
  // are done with a batch before the batch goes (and, before them all,
  // with the source the batches read in place from).
  std::shared_ptr<const FrameSource> source_;
  std::vector<std::unique_ptr<FrameBatch>> batches_;
  std::unique_ptr<FrameAnalysis> analysis_;
  size_t filling_ = 0;    // the batch frames are added to
  size_t in_flight_ = 0;  // the batches before it, analysed or being analysed
  FrameBatch& batch_at(size_t steps_back) {
    const size_t n = batches_.size();
    return *batches_[(filling_ + n - steps_back) % n];
  }
  void pass_on_full_batch();
  void add_to_run_sums(FrameBatch& batch);
  void complete_oldest();
  void complete_frames();

  bool preroll_given_ = false;
  int64_t frames_read_ = 0;
  int64_t frames_measured_ = 0;
  int64_t frames_active_ = 0;
  double gate_level_ = 0;         // Settings::gate_level
  int64_t frames_gated_ = 0;      // left out by the gate
  int64_t frames_silent_ = 0;     // measured, the reference all zeros
  int threads_ = 1;
  int walked_bands_ = 0;  // the bands whose means a frame in flight keeps
  double lsd_bin_total_ = 0;      // lsd_bin_db of the measured frames, summed
  double lsd_bin_silent_ = 0;     // of the silent ones
};

}  // namespace tarvik
