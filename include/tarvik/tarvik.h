// tarvik: what a speech processing stage does to a signal.
//
// The engine compares a reference signal (a stage's input) with an evaluated
// signal (its output), frame by frame, and gives three kinds of figures:
//
//   - band energies: for every critical band of a band set, the sums over
//     the active frames of each signal's mean bin energy (floored), their
//     ratio, the ratio in dB and the change of energy in per cent;
//   - the level-weighted segmental SNR over the measured frames, in dB;
//   - two averages of the log spectral distortion over the measured frames,
//     in dB: over the bins (lsd_bin) and over the bands (lsd_band).
//
// Samples are signed 16-bit integers at 8000, 16000, 32000 or 48000 Hz; the
// figures depend on every rounding of the computation, so they are the same
// bits on every platform for the same samples and settings.
//
// Use
// ---
//   tarvik::Settings settings;
//   settings.sampling_frequency = 16000;
//   tarvik::Stream stream(settings);            // throws tarvik::Error
//   for (each block of samples)                 // any block size
//     stream.add(reference, evaluated, count);
//   tarvik::Results r = stream.finish();        // throws on a short input
//   printf("%f\n", r.lsd_bin);
//
// Two forms share one engine:
//
//   Stream  (block form) takes any number of samples of either signal at a
//           time, with the mask values beside them and the VAD flags as
//           they come, and does the framing and the pre-roll itself.
//   Engine  (frame form) takes the pre-roll once and then one frame pair at
//           a time with the frame's gates; the caller frames the signals.
//
// Beside the figures:
//
//   estimate_delay  the lag (and polarity) between the two signals, from
//                   their first 30 s: the figures assume aligned signals.
//   FrameRecord     what each frame gave (levels, SNR and weight, both
//                   distortions, band energies), through an observer set
//                   on either form: the run's figures follow from them.
//
// Both report what their set-up changed (a raised window length, band edges
// clamped to half the sampling frequency, a band range without bins) as
// notes in Setup, for the caller to show; neither prints anything.
//
// Failures throw tarvik::Error, whose message is a one-line text fit to show
// a user, and whose code tells what failed; a refused setting also names
// the setting and the value. The messages are the command line's own for
// the same values, so they name its options (-f frame length, -l window
// length, -b first band, -c last band). Nothing else is thrown but
// std::bad_alloc, and what a caller's frame record observer throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarvik/version.h"

namespace tarvik {

// The library's version, "MAJOR.MINOR.PATCH".
const char* version();

// The sampling frequencies the engine takes, in Hz.
constexpr int kSamplingFrequencies[] = {8000, 16000, 32000, 48000};

// Largest frame and window length in samples, and the largest transform.
constexpr int kLengthLimit = 4096;
// Most bands a band set holds; a first band may be 0 .. kBandLimit.
constexpr int kBandLimit = 25;
// Number of built-in band sets (band_set 0 .. kBandSets - 1).
constexpr int kBandSets = 6;
// Most threads one comparison analyses its frames on.
constexpr int kThreadLimit = 256;
// Measured frames beyond which the single-precision sums of the segmental
// SNR and of the distortion lose accuracy: past 2^22 additions a frame's
// share nears the last bits of the sum, and the frame count itself stops
// growing at 2^24. Split longer inputs.
constexpr int64_t kTrustedFrames = int64_t{1} << 22;

// What went wrong.
enum class ErrorCode {
  kInvalidSettings,   // a setting outside its range
  kBadBandOrder,      // band edges not strictly increasing
  kNoBands,           // a band set without bands
  kMissingReference,  // the reference signal ended inside the pre-roll
  kMissingEvaluated,  // the evaluated signal ended inside the pre-roll
  kMissingVad,        // a frame without its VAD flag
  kMissingMask,       // a frame without its mask values
  kCallOrder,         // a call out of order (a frame before the pre-roll)
  kInputFile,         // an input file that cannot be opened, read or used (compare_files() of the files layer)
  kNoThreads,         // the system would not start the threads asked for
};

// The setting a refusal (ErrorCode::kInvalidSettings) names.
enum class Setting {
  kNone,               // the error is not about one setting
  kSamplingFrequency,
  kFrameLength,
  kWindowLength,
  kBandSet,
  kFirstBand,
  kLastBand,
  kFigures,
  kThreads,
  kGateLevel,
};

// The library's one exception type. what() is a text for the user, with
// no line end. A refused setting also says which one it was and the value
// refused, and its text can be had with the caller's own word for that
// value (the command line shows the word the user typed, "-f 20ms" where
// the value was 20):
//
//   catch (const tarvik::Error& e) {
//     if (e.setting() == tarvik::Setting::kFrameLength)
//       puts(e.text_with_value(word).c_str());
//   }
class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // A refused setting: the text is `before` + the value + `after`, the
  // value written as `value_text`.
  Error(Setting setting, double value, const std::string& before, const std::string& value_text,
        const std::string& after)
      : std::runtime_error(before + value_text + after),
        code_(ErrorCode::kInvalidSettings),
        setting_(setting),
        value_(value),
        before_(before),
        after_(after),
        value_in_text_(true) {}
  // A refused setting whose text does not show the value.
  Error(Setting setting, double value, const std::string& message)
      : std::runtime_error(message), code_(ErrorCode::kInvalidSettings), setting_(setting),
        value_(value) {}

  ErrorCode code() const { return code_; }
  Setting setting() const { return setting_; }
  // The refused value (0 when setting() is kNone).
  double value() const { return value_; }
  // what() with `word` in place of the value; what() itself when the text
  // does not show the value (the sampling frequency's).
  std::string text_with_value(const std::string& word) const {
    if (!value_in_text_) return what();
    return before_ + word + after_;
  }

 private:
  ErrorCode code_;
  Setting setting_ = Setting::kNone;
  double value_ = 0;
  std::string before_;
  std::string after_;
  bool value_in_text_ = false;
};

// Which figures a caller wants. The work done follows from it: segmental
// SNR needs no transform; band energies transform only active frames; the
// distortion transforms every measured frame. A figure not wanted is
// returned as not a number (its bands list empty).
enum Figures : unsigned {
  kBandEnergies = 1u << 0,
  kSegmentalSnr = 1u << 1,
  kSpectralDistortion = 1u << 2,
  kAllFigures = kBandEnergies | kSegmentalSnr | kSpectralDistortion,
};

// The settings of a comparison: plain numbers.
struct Settings {
  // Hz: 8000, 16000, 32000 or 48000.
  double sampling_frequency = 16000;
  // Samples taken from each signal per frame, 1 .. 4096; 0 = 20 ms
  // (sampling_frequency x 0.02, rounded).
  int frame_length = 0;
  // Analysis window in samples, 1 .. 4096, centred on the frame; 0 = the
  // frame length. Raised when the lowest band would span fewer than two
  // frequency steps (a note in Setup says so).
  int window_length = 0;
  // Critical band set 0 .. 5:
  //   0: 25 bands, 100 Hz .. 15500 Hz and the rest
  //   1: 0-3750, 3750-7300, 7300-16000 Hz and the rest (default)
  //   2: 0-16000 Hz and the rest     3: 0-8000 Hz and the rest
  //   4: 100, 4000, 7500, 9600, 12800, 16000 Hz and the rest
  //   5: 100, 4000, 8000, 14000, 15000, 16000 Hz and the rest
  // Edges above half the sampling frequency are clamped to it.
  int band_set = 1;
  // First band of the spectral scans, 0 .. 25: the scans start at the
  // first bin above the upper edge of band first_band - 1.
  int first_band = 0;
  // Last band of the distortion, -32768 .. 32767 (bands beyond the set's
  // last band are never reached).
  int last_band = 24;
  // Which figures to compute; see Figures.
  unsigned figures = kAllFigures;
  // Threads that analyse the frames, 1 .. kThreadLimit. With 1 the calling
  // thread does all the work; with more, the engine starts that many
  // threads of its own, kept for its life, which analyse one batch of
  // frames while the calling thread gives the next. The figures are the
  // same bits for every number: each frame is analysed by itself and the
  // frames are added to the run sums in their order. Frames in flight are
  // bounded (a few dozen per thread), whatever the length of the run.
  int threads = 1;
  // dB: a frame whose reference level (FrameRecord::reference_level_db)
  // is below it is not measured, as a mask value of 0 leaves it out; minus
  // infinity (the default) gates no frame. Not a number is refused.
  double gate_level = -std::numeric_limits<double>::infinity();
};

// The settings a default-made Settings holds: the one home of the
// defaults, which every client (the command line and its --help, the
// batch, the Python module) takes from here.
constexpr Settings kDefaultSettings{};

// Throws Error(kInvalidSettings, setting() kSamplingFrequency) for a
// sampling frequency other than those of kSamplingFrequencies: the check of
// every entry point that takes a rate.
void check_sampling_frequency(double sampling_frequency);

// Checks `settings` as the Engine and Stream constructors do, in the same
// order (the first refused setting throws Error with kInvalidSettings and
// setting() naming it), and returns them with the defaults applied: a
// frame_length of 0 becomes 20 ms, a window_length of 0 the frame length.
// The window's raise for the lowest band is left to the constructors.
Settings check_settings(const Settings& settings);

// Something the set-up decided that a caller may want to show.
struct SetupNote {
  enum Kind {
    kWindowRaised,         // the window length was raised
    kEdgesClamped,         // band edges above Fs/2 were clamped to it
    kNoDistortionBins,     // the distortion's band range holds no bin
  };
  Kind kind;
  // The console text of the note, line ends included.
  std::string text;
};

// One band of the chosen set.
struct BandSetup {
  double lower_edge_hz = 0;  // 0 for band 0, else the upper edge of the band below
  double upper_edge_hz = 0;  // after the clamp to Fs/2
};

// The set-up that follows from the settings.
struct Setup {
  double sampling_frequency = 0;
  int frame_length = 0;     // after the default
  int window_length = 0;    // after the default and the raise
  int transform_size = 0;   // smallest power of two not below window_length
  double bin_width = 0;     // Hz, sampling_frequency / transform_size (single precision)
  int preroll_length = 0;   // samples of each signal needed before the first frame
  int band_set = 0;
  int first_band = 0;
  int last_band = 0;
  unsigned figures = 0;
  std::vector<BandSetup> bands;  // every band of the set
  // Bins and bands one frame's distortion walk visits; 0 bins makes
  // lsd_bin not a number, 0 bands lsd_band too.
  int distortion_bins = 0;
  int distortion_bands = 0;
  // Bins the band energies take in one frame (0 when first_band lies
  // beyond the set's last band: then no band is measured).
  int band_energy_bins = 0;
  int threads = 1;  // threads analysing the frames
  double gate_level = -std::numeric_limits<double>::infinity();  // Settings::gate_level
  // Doubles per arithmetic instruction of the transforms: 8 (AVX-512F), 4
  // (AVX2), 2 (SSE2) or 1, the widest the CPU has, or narrower when the
  // environment variable TARVIK_SIMD is "avx2", "sse2" or "off" at set-up.
  // The same bits for every width.
  int lanes = 1;
  std::vector<SetupNote> notes;
};

// What a frame contributes to.
struct FrameGates {
  // The frame enters every figure (a mask value of 1). An unmeasured frame
  // only moves the signals on.
  bool measured = true;
  // A measured frame also enters the band energies (a nonzero VAD flag).
  bool active = true;
};

// One band of the results.
struct BandResult {
  int band = 0;
  double lower_edge_hz = 0;
  double upper_edge_hz = 0;
  double reference_energy = 0;  // run sum of the floored mean bin energies
  double evaluated_energy = 0;
  double ratio = 0;    // evaluated / reference (not a number when both are 0)
  double db = 0;       // 10 log10(ratio + 0.00001)
  double percent = 0;  // (ratio - 1) x 100
};

// The figures of the frames given so far.
struct Results {
  // Bands of the set, in order; empty when band energies were not wanted.
  // A band no active frame reached has both energies 0.
  std::vector<BandResult> bands;
  double seg_snr = 0;   // dB; weighted SNR sum over the level sum
  float lsd_bin = 0;    // dB; not a number when the band range holds no bin
  float lsd_band = 0;   // dB; not a number when no band is visited
  int64_t frames_read = 0;      // frame pairs given
  int64_t frames_measured = 0;  // of them measured
  int64_t frames_active = 0;    // of them measured and active
  unsigned figures = 0;         // the figures computed
  // Measured frames whose reference frame is digital silence (every sample
  // 0), and their share of the distortion: the sum of their lsd_bin_db
  // over that of every measured frame, in double precision (not a number
  // when the distortion was not computed or its sum is 0).
  int64_t frames_silent = 0;
  double silent_lsd_share = std::numeric_limits<double>::quiet_NaN();
  // Frames left out by Settings::gate_level (counted in frames_read, not
  // in frames_measured).
  int64_t frames_gated = 0;
};

// What one frame gave: the per-frame trace of a run. The run's figures
// follow from these values:
//   seg_snr   = sum of snr_db x snr_weight / (0.01 + sum of snr_weight),
//               both sums kept in single precision frame after frame
//               (snr_db is a single-precision value, snr_weight a double);
//   lsd_bin   = sum of lsd_bin_db / (0.01 + measured frames), the sum and
//               the count in single precision; lsd_band likewise;
//   band b's reference_energy = sum of reference_energy[b] over the frames
//               that have it, in double precision, in frame order (the
//               evaluated energy likewise).
// A value the frame did not compute is not a number: every value of an
// unmeasured frame, the band energies of an inactive one, and the values
// of a figure not wanted (Settings::figures).
struct FrameRecord {
  int64_t index = 0;         // frames from 0
  int64_t first_sample = 0;  // the frame's first sample in each signal
  bool measured = false;
  bool active = false;
  // 10 log10((0.01 + sum of squares) / frame_length + 0.00001), of each
  // signal's frame (not floored).
  double reference_level_db = 0;
  double evaluated_level_db = 0;
  double snr_db = 0;      // the frame's SNR
  double snr_weight = 0;  // the reference level floored at 0: its weight
  double lsd_bin_db = 0;  // the frame's distortion over the bins
  double lsd_band_db = 0;  // and over the bands
  // One value per band of Setup::bands: the floored mean bin energy.
  std::vector<double> reference_energy;
  std::vector<double> evaluated_energy;
};

// Called with each frame's record, in frame order, once the frame's figures
// are known: the frames are analysed in batches, so the calls for a frame
// may come some frames later, and at the latest when results() (or
// Stream::finish()) is called. Copy what is kept of a record. An exception
// thrown by it leaves the call that gave the record (add_frame, a Stream
// call or results()) after the frame has entered the figures.
using FrameRecordObserver = std::function<void(const FrameRecord&)>;

// The lag between the two signals, estimated from the signals themselves.
//
// estimate_delay reads at most the first delay_prefix_length(Fs) samples
// (kDelayPrefixSeconds) of each signal and searches the lags
// -max_lag .. max_lag (kDelayRangeSeconds, at most half the samples
// used). Its memory beside the signals is bounded by the prefix and the
// lag range; it may be called from several threads at once.
//
// A lag L > 0 means that the evaluated signal lags the reference by L
// samples: evaluated[n + L] resembles reference[n], and dropping the first
// L samples of the evaluated signal aligns the pair; L < 0 means the
// reference lags, by -L samples. Silence (a mean square below one squared
// sample unit), unrelated signals (noise against other noise) and pairs in
// which no lag stands out give no estimate (found false), never a wrong
// one.
constexpr double kDelayPrefixSeconds = 30.0;
constexpr double kDelayRangeSeconds = 0.5;

struct DelayEstimate {
  bool found = false;
  int64_t lag = 0;          // samples, when found
  bool inverted = false;    // the evaluated signal has the opposite polarity
  // Normalised correlation sum r e / sqrt(sum r^2 sum e^2) over the samples
  // both signals have at the lag (signed; negative when inverted), and at
  // lag 0; not a number when not found (correlation) or when a signal is
  // silent (both).
  double correlation = std::numeric_limits<double>::quiet_NaN();
  double correlation_at_zero = std::numeric_limits<double>::quiet_NaN();
  int64_t samples = 0;      // samples of each signal used
  int64_t max_lag = 0;      // the lags searched, -max_lag .. max_lag
};

// Samples of each signal that estimate_delay uses at most, and its lag range.
int64_t delay_prefix_length(double sampling_frequency);
int64_t delay_range(double sampling_frequency);

// The buffers estimate_delay works in, kept from one call to the next so
// that a caller estimating the lags of many pairs (one workspace per
// thread) allocates and touches its memory once rather than per pair. A
// workspace grows to the largest estimate made with it (its size bounded
// by the prefix and the lag range, as the estimate's memory is) and holds
// nothing of one estimate that another reads: every answer is the one a
// fresh workspace gives. One workspace serves one call at a time.
class DelayWorkspace {
 public:
  DelayWorkspace();
  ~DelayWorkspace();
  DelayWorkspace(DelayWorkspace&&) noexcept;
  DelayWorkspace& operator=(DelayWorkspace&&) noexcept;
  DelayWorkspace(const DelayWorkspace&) = delete;
  DelayWorkspace& operator=(const DelayWorkspace&) = delete;

  struct Buffers;  // the estimate's own
  Buffers& buffers() { return *buffers_; }

 private:
  std::unique_ptr<Buffers> buffers_;
};

// Throws Error as check_sampling_frequency does for a sampling frequency
// other than 8000, 16000, 32000 or 48000 Hz. The first form works in a
// workspace of its own, the second in the caller's.
DelayEstimate estimate_delay(const int16_t* reference, size_t reference_count,
                             const int16_t* evaluated, size_t evaluated_count,
                             double sampling_frequency);
DelayEstimate estimate_delay(const int16_t* reference, size_t reference_count,
                             const int16_t* evaluated, size_t evaluated_count,
                             double sampling_frequency, DelayWorkspace& workspace);

class EngineCore;

// Frame form.
//
//   Engine engine(settings);
//   engine.add_preroll(reference, evaluated);   // setup().preroll_length each
//   while (frames) engine.add_frame(reference, evaluated, gates);
//   Results r = engine.results();
//
// The pre-roll is the reference and evaluated samples ahead of the first
// frame that its analysis window reaches; it is needed (and may only be
// given) when preroll_length > 0. Frame n then holds samples
// preroll_length + n x frame_length onward of each signal.
class Engine {
 public:
  // Throws Error (kInvalidSettings, kBadBandOrder, kNoBands, and kNoThreads
  // when the threads asked for cannot be started).
  explicit Engine(const Settings& settings);
  ~Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;

  const Setup& setup() const;

  // preroll_length samples of each signal. Throws Error(kCallOrder) when
  // given twice, after a frame, or when preroll_length is 0.
  void add_preroll(const int16_t* reference, const int16_t* evaluated);

  // frame_length samples of each signal. Throws Error(kCallOrder) when the
  // pre-roll is due and was not given.
  void add_frame(const int16_t* reference, const int16_t* evaluated, FrameGates gates = {});

  // The figures of the frames given so far; may be called at any point.
  // Frames are analysed in batches: this completes the frames in flight, so
  // it must not be called on one engine from two threads at once.
  Results results() const;

  // Calls `observer` with the record of each frame given from now on (an
  // empty function: no more calls; records not yet given are dropped).
  // Observing changes no figure.
  void set_frame_record_observer(FrameRecordObserver observer);

 private:
  friend EngineCore& engine_core(Engine& engine);  // the library's file layer
  std::unique_ptr<EngineCore> core_;
};

// Which optional streams a Stream takes.
struct StreamInputs {
  bool vad = false;   // one flag per frame through add_vad(): nonzero = active
  bool mask = false;  // one value per sample through add_mask(); a frame is
                      // measured when the first value of its stretch is 1
};

// What a Stream was given but did not use (so far).
struct StreamCounts {
  int64_t reference_samples = 0;  // received
  int64_t evaluated_samples = 0;
  int64_t vad_flags = 0;
  int64_t mask_values = 0;
  int64_t unused_vad_flags = 0;    // received beyond the frames processed
  int64_t unused_mask_values = 0;
};

// Block form.
//
// Samples of either signal, mask values and VAD flags can be given in
// blocks of any size, in any interleaving; a frame is processed as soon as
// both signals, and the VAD flag and mask values it needs, are there. The
// first preroll_length samples of each signal are the pre-roll. The mask
// values and VAD flags belong to the frames from the first one, so mask
// value n belongs to frame n / frame_length. Memory is bounded by what a
// caller gives ahead of the other inputs.
class Stream {
 public:
  // Throws Error (kInvalidSettings, kBadBandOrder, kNoBands, and kNoThreads
  // when the threads asked for cannot be started).
  explicit Stream(const Settings& settings, StreamInputs inputs = {});
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  const Setup& setup() const;

  void add_reference(const int16_t* samples, size_t count);
  void add_evaluated(const int16_t* samples, size_t count);
  // Throws Error(kCallOrder) without StreamInputs::mask / vad.
  void add_mask(const int16_t* values, size_t count);
  void add_vad(const int16_t* flags, size_t count);
  // count samples of both signals and, with StreamInputs::mask, count mask
  // values beside them (mask must then not be null).
  void add(const int16_t* reference, const int16_t* evaluated, size_t count,
           const int16_t* mask = nullptr);

  // The figures of the frames processed so far.
  Results results() const;
  // The end of the input: the figures of every whole frame. Throws Error
  // when a signal ended inside the pre-roll (kMissingReference, then
  // kMissingEvaluated) or a whole frame lacks its VAD flag (kMissingVad)
  // or its mask values (kMissingMask; both messages give the counts given
  // and needed); the stream is then as it was and may be given more.
  // Samples behind the last whole frame are left out. After a finish()
  // that gave the figures the stream has ended: every later add or finish
  // throws Error(kCallOrder); results() and counts() still answer.
  Results finish();

  StreamCounts counts() const;

  // Calls `observer` with the record of each frame processed from now on;
  // see Engine::set_frame_record_observer.
  void set_frame_record_observer(FrameRecordObserver observer);

 private:
  struct Queues;
  Engine engine_;
  StreamInputs inputs_;
  std::unique_ptr<Queues> queues_;
  void process();
  void refuse_after_finish() const;
};

}  // namespace tarvik
