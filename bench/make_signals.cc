// Writes a long, deterministic speech-like signal pair for the whole-run
// benchmark, with the side files a run can take:
//
//   make_signals DIR FS SECONDS FRAME SEED
//
// DIR/ref.pcm    reference: syllables of a harmonic voice with a drifting
//                pitch, fricative noise bursts, pauses, and a steady
//                background noise;
// DIR/eval.pcm   processed copy: the speech low-pass filtered and attenuated,
//                the background noise reduced to a tenth;
// DIR/vad.pcm    one flag per FRAME samples, active and inactive in
//                alternating runs of 25 frames (half of the frames active);
// DIR/mask.pcm   one value per sample, all 0: every frame rejected.
//
// All files are headerless signed 16-bit little-endian. The generator uses
// its own random number generator, so the bytes depend only on the
// arguments.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// xorshift64*: small, fast and the same on every platform.
struct Random {
  uint64_t state;
  uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ull;
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // Roughly Gaussian, unit variance (sum of four uniforms).
  double gauss() { return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508; }
};

int16_t to_pcm(double v) {
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(std::lround(v));
}

class Writer {
 public:
  explicit Writer(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (!file_) {
      std::perror(path.c_str());
      std::exit(1);
    }
    buffer_.reserve(kBlock);
  }
  ~Writer() {
    flush();
    std::fclose(file_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  void put(int16_t v) {
    const uint16_t u = static_cast<uint16_t>(v);
    buffer_.push_back(static_cast<unsigned char>(u & 0xff));
    buffer_.push_back(static_cast<unsigned char>(u >> 8));
    if (buffer_.size() >= kBlock) flush();
  }

 private:
  static constexpr size_t kBlock = 1 << 16;
  void flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
      std::perror("write");
      std::exit(1);
    }
    buffer_.clear();
  }
  std::FILE* file_;
  std::vector<unsigned char> buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: make_signals DIR FS SECONDS FRAME SEED\n");
    return 1;
  }
  const std::string dir = argv[1];
  const double fs = std::atof(argv[2]);
  const double seconds = std::atof(argv[3]);
  const long frame = std::atol(argv[4]);
  Random rng{static_cast<uint64_t>(std::atoll(argv[5])) * 0x9E3779B97F4A7C15ull + 1};
  const long samples = static_cast<long>(fs * seconds);
  if (fs <= 0 || samples <= 0 || frame <= 0) {
    std::fprintf(stderr, "make_signals: FS, SECONDS and FRAME must be positive\n");
    return 1;
  }

  Writer ref(dir + "/ref.pcm");
  Writer eval(dir + "/eval.pcm");
  Writer mask(dir + "/mask.pcm");
  const double two_pi = 6.283185307179586;

  // Syllable state: remaining length, total length, voiced or fricative, gain.
  long left = 0;
  long length = 1;
  bool voiced = true;
  bool pause = false;
  double gain = 0.0;
  double f0 = 140.0;
  double phase = 0.0;
  double low_pass = 0.0;  // one-pole state of the processed copy
  for (long t = 0; t < samples; ++t) {
    if (left == 0) {
      // Syllables of 120-300 ms at about four per second, with pauses.
      pause = rng.uniform() < 0.2;
      length = static_cast<long>(fs * (pause ? 0.1 + 0.4 * rng.uniform() : 0.12 + 0.18 * rng.uniform()));
      left = length;
      voiced = rng.uniform() < 0.75;
      gain = 2000.0 + 6000.0 * rng.uniform();
      f0 = 90.0 + 130.0 * rng.uniform();
    }
    const double progress = static_cast<double>(length - left) / static_cast<double>(length);
    const double envelope = pause ? 0.0 : 0.5 - 0.5 * std::cos(two_pi * progress);
    --left;

    double speech = 0.0;
    if (voiced) {
      // Harmonics with a falling slope and a gentle pitch glide.
      phase += two_pi * f0 * (1.0 + 0.1 * progress) / fs;
      if (phase > two_pi) phase -= two_pi;
      for (int k = 1; k <= 8; ++k) speech += std::sin(k * phase) / k;
      speech += 0.05 * rng.gauss();
    } else {
      speech = 0.5 * rng.gauss();
    }
    speech *= gain * envelope;
    const double background = 150.0 * rng.gauss();

    low_pass += 0.35 * (speech - low_pass);
    ref.put(to_pcm(speech + background));
    eval.put(to_pcm(0.7 * low_pass + 0.1 * background));
    mask.put(0);
  }

  Writer vad(dir + "/vad.pcm");
  for (long f = 0; f < samples / frame; ++f) vad.put((f / 25) % 2 == 0 ? 1 : 0);
  return 0;
}
