#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "engine/console_texts.h"
#include "engine/engine_core.h"
#include "engine/format_text.h"

namespace tarvik {

static_assert(kLengthLimit == kMaxLength, "public and internal length limits differ");
static_assert(kBandLimit == kMaxBands, "public and internal band limits differ");
static_assert(kBandSets == kBandSetCount, "public and internal band set counts differ");
static_assert(kThreadLimit == 256, "the threads refusal names the limit");

const char* version() { return TARVIK_VERSION_STRING; }

namespace {

// The ring's batches per thread when the frames are read in place.
constexpr size_t kInPlaceBatchesPerThread = 3;

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// The widest arithmetic the CPU has, or narrower when the environment
// variable TARVIK_SIMD asks for it: "avx2" for four lanes, "sse2" for two,
// "off" for one value at a time (every width gives the same bits; the
// variable is there to show that). Any other value leaves the choice to
// the CPU.
LanePath chosen_lanes() {
  LanePath ceiling = LanePath::kEightLane;
  if (const char* asked = std::getenv("TARVIK_SIMD")) {
    if (std::strcmp(asked, "avx2") == 0) ceiling = LanePath::kFourLane;
    if (std::strcmp(asked, "sse2") == 0) ceiling = LanePath::kTwoLane;
    if (std::strcmp(asked, "off") == 0) ceiling = LanePath::kPlain;
  }
  return lanes_available(ceiling);
}

int lane_count(LanePath lanes) {
  switch (lanes) {
    case LanePath::kPlain:
      return 1;
    case LanePath::kTwoLane:
      return 2;
    case LanePath::kFourLane:
      return 4;
    case LanePath::kEightLane:
      return 8;
  }
  return 1;
}

}  // namespace

std::string band_set_failure_text(const PreparedBandSet& prepared) {
  switch (prepared.fault) {
    case BandSetFault::kNone:
      return "";
    case BandSetFault::kBadOrder:
      return format_text(frozen::kBadBandOrder, static_cast<double>(prepared.bad_lower),
                         static_cast<double>(prepared.bad_upper));
    case BandSetFault::kNoBands:
      return frozen::kNoBands;
  }
  return "";
}

EngineCore::EngineCore(const Settings& requested, const BandSetTable& table) {
  const Settings settings = check_settings(requested);
  const float fs = static_cast<float>(settings.sampling_frequency);
  const int frame_length = settings.frame_length;
  const int window_length = settings.window_length;

  l_frame_ = static_cast<int16_t>(frame_length);
  gate_level_ = settings.gate_level;
  first_band_ = static_cast<int16_t>(settings.first_band);
  last_band_ = static_cast<int16_t>(settings.last_band);

  const PreparedBandSet prepared =
      prepare_band_set(settings.band_set, fs, static_cast<int16_t>(window_length), table);
  if (prepared.fault == BandSetFault::kBadOrder) {
    throw Error(ErrorCode::kBadBandOrder, band_set_failure_text(prepared));
  }
  if (prepared.fault == BandSetFault::kNoBands) {
    throw Error(ErrorCode::kNoBands, band_set_failure_text(prepared));
  }
  bands_ = prepared.bands;
  l_fft_ = prepared.l_fft;

  prepare_analysis(buffers_, l_frame_, l_fft_, fs);
  const TransformSize& t = buffers_.transform;
  scan_ = start_spectrum_scan(first_band_, bands_.band_edges, t.bin_width);
  reset_band_energy_ratio(energies_, l_fft_, scan_, bands_.band_edges, t.n_fft, t.bin_width);
  reset_seg_snr(snr_);
  reset_lsd(lsd_);

  want_energies_ = (settings.figures & kBandEnergies) != 0;
  want_snr_ = (settings.figures & kSegmentalSnr) != 0;
  want_lsd_ = (settings.figures & kSpectralDistortion) != 0;

  setup_.sampling_frequency = static_cast<double>(fs);
  setup_.frame_length = l_frame_;
  setup_.window_length = l_fft_;
  setup_.transform_size = t.n_fft;
  setup_.bin_width = static_cast<double>(t.bin_width);
  setup_.preroll_length = buffers_.geometry.l_hist > 0 ? buffers_.geometry.l_preroll : 0;
  setup_.band_set = settings.band_set;
  setup_.first_band = first_band_;
  setup_.last_band = last_band_;
  setup_.figures = settings.figures;
  for (int i = 0; i < bands_.n_bands; ++i) {
    BandSetup band;
    band.lower_edge_hz = i == 0 ? 0.0 : static_cast<double>(bands_.band_edges[i - 1]);
    band.upper_edge_hz = static_cast<double>(bands_.band_edges[i]);
    setup_.bands.push_back(band);
  }
  lsd_walk_ = make_lsd_walk(scan_, bands_.band_edges, t.bin_width, t.n_fft, first_band_, last_band_);
  const LsdCoverage& coverage = lsd_walk_.coverage;
  setup_.distortion_bins = coverage.bins;
  setup_.distortion_bands = coverage.bands;
  setup_.band_energy_bins = band_energy_bins(energies_);

  AnalysisPlan plan;
  plan.buffers = &buffers_;
  plan.energies = &energies_;
  plan.lsd_walk = &lsd_walk_;
  plan.lanes = chosen_lanes();
  walked_bands_ = want_energies_ ? energies_.bins.bands : 0;
  analysis_ = std::make_unique<FrameAnalysis>(plan, settings.threads, walked_bands_);
  for (int i = 0; i < analysis_->batch_count(); ++i) {
    batches_.push_back(std::make_unique<FrameBatch>(buffers_.geometry,
                                                    analysis_->batch_capacity(), walked_bands_));
  }
  // Before the first frame: silence (with the pre-roll at its end, once given).
  batches_[0]->start_run(nullptr, nullptr, 0);
  setup_.threads = settings.threads;
  threads_ = settings.threads;
  setup_.gate_level = settings.gate_level;
  setup_.lanes = lane_count(plan.lanes);

  if (prepared.l_fft_raised) {
    setup_.notes.push_back(
        {SetupNote::kWindowRaised,
         format_text(frozen::kWindowRaised, static_cast<int>(l_fft_))});
  }
  if (prepared.clamped_edges > 0) {
    setup_.notes.push_back(
        {SetupNote::kEdgesClamped,
         format_text("%d band edge(s) above half the sampling frequency set to %.0f Hz\n",
                     prepared.clamped_edges, static_cast<double>(fs) / 2.0)});
  }
  if (coverage.bins == 0) {
    setup_.notes.push_back(
        {SetupNote::kNoDistortionBins,
         "Warning!!: the band range of the log spectral distortion holds no "
         "frequency bin; its figures are written as nan\n"});
  }
}

void EngineCore::add_preroll(const int16_t* reference, const int16_t* evaluated) {
  if (setup_.preroll_length == 0) {
    throw Error(ErrorCode::kCallOrder, "No pre-roll is due: the window does not reach beyond the frame");
  }
  if (preroll_given_ || frames_read_ > 0) {
    throw Error(ErrorCode::kCallOrder, "The pre-roll is given once, before the first frame");
  }
  batches_[filling_]->start_run(reference, evaluated, buffers_.geometry.l_preroll);
  preroll_given_ = true;
}

bool EngineCore::read_frames_from(std::shared_ptr<const FrameSource> source) {
  if (threads_ == 1 || gate_level_ > -std::numeric_limits<double>::infinity()) return false;
  if (preroll_due() || frames_read_ > 0) {
    throw Error(ErrorCode::kCallOrder, "Frames are read in place from the first frame on");
  }
  source_ = std::move(source);
  // Batches read in place hold no samples of their own, so the ring can
  // be deep: the threads always find a batch waiting, and the caller
  // sleeps only once for many batches (see pass_on_full_batch).
  const size_t deep = kInPlaceBatchesPerThread * static_cast<size_t>(threads_);
  while (batches_.size() < deep) {
    batches_.push_back(std::make_unique<FrameBatch>(buffers_.geometry,
                                                    analysis_->batch_capacity(), walked_bands_));
  }
  batches_[filling_]->start_in_place(*source_);
  return true;
}

void EngineCore::add_frame(const int16_t* reference, const int16_t* evaluated, FrameGates gates) {
  if (batches_[filling_]->in_place()) {
    throw Error(ErrorCode::kCallOrder, "The frames are read in place: only their gates are given");
  }
  take_frame(reference, evaluated, gates);
}

void EngineCore::add_frame_in_place(FrameGates gates) {
  if (!batches_[filling_]->in_place()) {
    throw Error(ErrorCode::kCallOrder, "No source to read frames in place from");
  }
  take_frame(nullptr, nullptr, gates);
}

void EngineCore::take_frame(const int16_t* reference, const int16_t* evaluated, FrameGates gates) {
  if (preroll_due()) {
    throw Error(ErrorCode::kCallOrder, "The pre-roll is due before the first frame");
  }
  ++frames_read_;
  // The level gate: the frame's reference level as its record gives it
  // (never set for frames read in place).
  if (gates.measured && gate_level_ > -std::numeric_limits<double>::infinity()) {
    double energy = static_cast<double>(kCountStart);
    for (int i = 0; i < setup_.frame_length; ++i) {
      const double s = reference[i];
      energy += s * s;
    }
    if (power_to_db(energy / static_cast<double>(setup_.frame_length)) < gate_level_) {
      gates.measured = false;
      ++frames_gated_;
    }
  }
  // Digital silence in the reference: every sample of the frame 0.
  // A frame read in place is looked at where it is analysed.
  const bool in_place = reference == nullptr;
  bool silent = false;
  if (gates.measured && !in_place) {
    silent = std::all_of(reference, reference + setup_.frame_length,
                         [](int16_t s) { return s == 0; });
    if (silent) ++frames_silent_;
  }

  // The work each result needs, per frame:
  //   every frame         the samples that stay in the history
  //   segmental SNR       the measured frame's samples (no transform)
  //   band energies       window and pair transform of a measured, active
  //                       frame, then the band scan
  //   distortion          window and pair transform of every measured
  //                       frame, then the distortion walk (two logarithms
  //                       per bin)
  // The samples of every frame go into the batch, where later windows
  // reach back into them; the work is done where the batch is analysed.
  const bool counted = gates.measured && gates.active;
  const bool energies_due = want_energies_ && counted;
  const bool spectra_due = energies_due || (want_lsd_ && gates.measured);

  bool batched = false;
  FrameWork work;
  if (gates.measured) {
    ++frames_measured_;
    if (counted) ++frames_active_;
    work.snr = want_snr_;
    work.spectra = spectra_due;
    work.energies = energies_due;
    work.lsd = want_lsd_;
    work.silent = silent;
    work.find_silent = in_place;
    work.levels = work.snr && records_.observed();
    batched = work.snr || work.spectra || in_place;
  }
  if (records_.observed()) {
    // The record of every frame read; its figures come with its batch.
    FrameRecord& r = records_.add(batched);
    r.index = frames_read_ - 1;
    r.first_sample = static_cast<int64_t>(setup_.preroll_length) +
                     r.index * static_cast<int64_t>(setup_.frame_length);
    r.measured = gates.measured;
    r.active = counted;
    r.reference_level_db = r.evaluated_level_db = r.snr_db = r.snr_weight = kNotANumber;
    r.lsd_bin_db = r.lsd_band_db = kNotANumber;
    r.reference_energy.assign(setup_.bands.size(), kNotANumber);
    r.evaluated_energy.assign(setup_.bands.size(), kNotANumber);
  }
  if (batched && !records_.observed()) records_.add_unobserved();
  FrameBatch& batch = *batches_[filling_];
  if (in_place) {
    batch.add_in_place(batched ? &work : nullptr);
  } else {
    batch.add(reference, evaluated, batched ? &work : nullptr);
  }
  if (batch.full()) pass_on_full_batch();
  if (!batched) records_.give();
}

void EngineCore::fill_record(FrameRecord& r, const FrameContribution& c) {
  if (c.work.snr) {
    r.snr_db = static_cast<double>(c.snr.snr);
    r.snr_weight = c.snr.level;
    r.reference_level_db = c.ref_level_db;
    r.evaluated_level_db = c.eval_level_db;
  }
  if (c.work.lsd) {
    r.lsd_bin_db = c.lsd.bin_term;
    r.lsd_band_db = c.lsd.band_term;
  }
  if (c.work.energies) {
    const size_t walked = std::min(static_cast<size_t>(energies_.bins.bands), r.reference_energy.size());
    for (size_t b = 0; b < walked; ++b) {
      r.reference_energy[b] = c.bands.ref_mean[b];
      r.evaluated_energy[b] = c.bands.eval_mean[b];
    }
  }
}

void EngineCore::set_frame_record_observer(FrameRecordObserver observer) {
  records_.set_observer(std::move(observer));
}

void EngineCore::add_to_run_sums(FrameBatch& batch) {
  for (int i = 0; i < batch.count(); ++i) {
    const FrameContribution& c = batch.contribution(i);
    if (c.work.find_silent && c.work.silent) ++frames_silent_;
    if (c.work.snr) add_seg_snr_frame(snr_, c.snr);
    if (c.work.energies) add_band_energy_frame(energies_, c.bands);
    if (c.work.lsd) {
      add_lsd_frame(lsd_, c.lsd);
      lsd_bin_total_ += c.lsd.bin_term;
      if (c.work.silent) lsd_bin_silent_ += c.lsd.bin_term;
    }
    // The batch's frames fill the waiting records in their order.
    if (FrameRecord* r = records_.next_batched()) fill_record(*r, c);
  }
  batch.clear();
  records_.give();
}

// Waits for the oldest batch in flight and adds it to the run sums.
void EngineCore::complete_oldest() {
  FrameBatch& oldest = batch_at(in_flight_);
  analysis_->wait(oldest);
  if (oldest.read_failed()) oldest.source()->fail();
  add_to_run_sums(oldest);
  --in_flight_;
}

// The full batch goes to the analysis, and the next one in the ring is
// filled from the history the full one leaves; when that one is still in
// flight, it is the oldest, and is added to the run sums first. A batch of
// frames without work only keeps its history.
void EngineCore::pass_on_full_batch() {
  FrameBatch& full = batch_at(0);
  if (full.empty()) {
    full.keep_history();
    return;
  }
  analysis_->start(full);
  ++in_flight_;
  filling_ = (filling_ + 1) % batches_.size();
  if (in_flight_ == batches_.size()) {
    // A ring of batches read in place is emptied by one batch per thread
    // at a time: the caller waits for the youngest of those it completes
    // (the older ones are then mostly done too), so that it sleeps once
    // for all of them, while the threads go on with the rest: one batch
    // each, and one more waiting for each, until the ring is filled again.
    size_t completed = 1;
    if (full.in_place()) {
      completed = std::max<size_t>(1, in_flight_ - 2 * static_cast<size_t>(threads_));
    }
    analysis_->wait(batch_at(in_flight_ - completed + 1));
    for (size_t k = 0; k < completed; ++k) complete_oldest();
  }
  batch_at(0).start_after(full);
}

// Adds every frame given so far to the run sums; the frames that follow
// go on from the history of the last one.
void EngineCore::complete_frames() {
  while (in_flight_ > 0) complete_oldest();
  FrameBatch& last = batch_at(0);
  if (!last.empty()) {
    analysis_->start(last);
    analysis_->wait(last);
    if (last.read_failed()) last.source()->fail();
    add_to_run_sums(last);
  }
  last.keep_history();
}

Results EngineCore::results() {
  complete_frames();
  Results r;
  r.figures = setup_.figures;
  r.frames_read = frames_read_;
  r.frames_measured = frames_measured_;
  r.frames_active = frames_active_;
  r.frames_silent = frames_silent_;
  r.frames_gated = frames_gated_;
  if (want_lsd_ && lsd_bin_total_ != 0) r.silent_lsd_share = lsd_bin_silent_ / lsd_bin_total_;
  r.seg_snr = want_snr_ ? finish_seg_snr(snr_) : kNotANumber;
  if (want_lsd_) {
    const LsdResult lsd = finish_lsd(lsd_);
    r.lsd_bin = lsd.lsd_bin;
    r.lsd_band = lsd.lsd_band;
  } else {
    r.lsd_bin = std::numeric_limits<float>::quiet_NaN();
    r.lsd_band = std::numeric_limits<float>::quiet_NaN();
  }
  if (want_energies_) {
    for (int i = 0; i < bands_.n_bands; ++i) {
      const BandRatio ratio = finish_band_energy_ratio(energies_, bands_.band_edges, i);
      BandResult band;
      band.band = i;
      band.lower_edge_hz = ratio.lower_edge;
      band.upper_edge_hz = ratio.upper_edge;
      band.reference_energy = energies_.ener_in[static_cast<size_t>(i)];
      band.evaluated_energy = energies_.ener_out[static_cast<size_t>(i)];
      band.ratio = ratio.ratio;
      band.db = ratio.db;
      band.percent = ratio.percent;
      r.bands.push_back(band);
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Engine: the frame form

Engine::Engine(const Settings& settings) : core_(std::make_unique<EngineCore>(settings)) {}
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

const Setup& Engine::setup() const { return core_->setup(); }

void Engine::add_preroll(const int16_t* reference, const int16_t* evaluated) {
  core_->add_preroll(reference, evaluated);
}

void Engine::add_frame(const int16_t* reference, const int16_t* evaluated, FrameGates gates) {
  core_->add_frame(reference, evaluated, gates);
}

Results Engine::results() const { return core_->results(); }

void Engine::set_frame_record_observer(FrameRecordObserver observer) {
  core_->set_frame_record_observer(std::move(observer));
}

EngineCore& engine_core(Engine& engine) { return *engine.core_; }

}  // namespace tarvik
