// Frames in flight: the frames given since the last drain, analysed
// together and handed back in frame order.
//
// A frame's figures depend only on its own samples until they are added to
// the run sums, so the frames of a batch are analysed in any order and on
// any thread: two frames' reference and evaluated windows share one
// four-lane transform where the CPU has it, and the batch is split among
// the engine's threads. Their contributions are then added one frame after
// the other, in the order the frames came, which gives the run sums the
// bits of a frame-by-frame run.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/analysis_buffers.h"
#include "analysis/band_sets.h"
#include "analysis/real_fft.h"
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
};

// One frame's contributions to the run sums (those its work computed).
struct FrameContribution {
  FrameWork work;
  SegSnrFrame snr;
  LsdFrame lsd;
  BandEnergyFrame bands;
};

// What every frame's analysis reads; none of it changes during a run.
struct AnalysisPlan {
  const AnalysisBuffers* buffers = nullptr;   // geometry, window, twiddle table
  const BandEnergyRatio* energies = nullptr;  // the bands' bins and scale
  const CriticalBandSet* band_edges = nullptr;
  SpectrumScan scan;
  int16_t first_band = 0;
  int16_t last_band = 0;
  LanePath lanes = LanePath::kPlain;
};

class FrameBatch {
 public:
  // Room for a bounded number of frames: a few dozen per thread, fewer for
  // long windows. `threads` threads analyse each batch.
  FrameBatch(const AnalysisPlan& plan, int threads);

  bool full() const { return count_ == capacity_; }
  bool empty() const { return count_ == 0; }
  int capacity() const { return capacity_; }

  // Takes a frame with work due: copies the l_buf samples of both signal
  // buffers, laid out as in the buffers.
  void add(const AnalysisBuffers& buffers, const FrameWork& work);

  // Analyses every frame in flight, calls take(contribution) for each in
  // the order they were added, and empties the batch.
  template <typename Take>
  void drain(Take take) {
    analyse();
    for (int i = 0; i < count_; ++i) take(contributions_[static_cast<size_t>(i)]);
    count_ = 0;
  }

 private:
  // Working arrays of one thread: four windows, the interleaved transform
  // and four spectra.
  struct Scratch {
    std::vector<float> windows;
    std::vector<float> work;
    std::vector<float> spectra;
  };

  void analyse();
  void analyse_range(int begin, int end, Scratch& scratch);
  void spectra_of_one(int i, Scratch& scratch);
  void spectra_of_two(int a, int b, Scratch& scratch);
  void measure_spectra(int i, const float* ref, const float* eval);
  const float* ref_samples(int i) const { return samples_.data() + 2 * stride(i); }
  const float* eval_samples(int i) const { return samples_.data() + 2 * stride(i) + l_buf_; }
  size_t stride(int i) const { return static_cast<size_t>(i) * static_cast<size_t>(l_buf_); }

  AnalysisPlan plan_;
  int l_buf_ = 0;
  int n_fft_ = 0;
  int capacity_ = 0;
  int count_ = 0;
  std::vector<float> samples_;  // per frame: l_buf reference, then l_buf evaluated samples
  std::vector<FrameContribution> contributions_;
  std::vector<Scratch> scratch_;  // one per thread
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace tarvik
