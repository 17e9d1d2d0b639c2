// Compares a reference and an evaluated signal through the tarvik API alone
// and prints the figures: the band table, then the segmental SNR and the two
// log spectral distortion averages, in the results file's own formats (from
// <tarvik/report.h>).
//
//   tarvik_compare_pair REFERENCE EVALUATED FS [BAND_SET]
//
// Both files are headerless signed 16-bit little-endian mono samples. They
// are read in blocks of an odd size on purpose: the stream does the framing.
#include <tarvik/report.h>
#include <tarvik/tarvik.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Reads up to `count` samples; returns how many whole samples came back.
size_t read_block(std::FILE* file, std::vector<int16_t>& block, size_t count) {
  std::vector<unsigned char> bytes(2 * count);
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), file) / 2;
  block.resize(got);
  for (size_t i = 0; i < got; ++i) {
    const unsigned value = bytes[2 * i] | (static_cast<unsigned>(bytes[2 * i + 1]) << 8);
    block[i] = static_cast<int16_t>(value >= 0x8000u ? static_cast<int>(value) - 0x10000
                                                     : static_cast<int>(value));
  }
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s REFERENCE EVALUATED FS [BAND_SET]\n", argv[0]);
    return 1;
  }
  std::FILE* reference = std::fopen(argv[1], "rb");
  std::FILE* evaluated = std::fopen(argv[2], "rb");
  if (reference == nullptr || evaluated == nullptr) {
    std::fprintf(stderr, "%s: cannot open %s\n", argv[0], reference ? argv[2] : argv[1]);
    return 1;
  }

  tarvik::Settings settings;
  settings.sampling_frequency = std::atof(argv[3]);
  if (argc > 4) settings.band_set = std::atoi(argv[4]);

  try {
    tarvik::Stream stream(settings);
    for (const tarvik::SetupNote& note : stream.setup().notes) {
      std::fputs(note.text.c_str(), stderr);
    }
    std::vector<int16_t> ref_block;
    std::vector<int16_t> eval_block;
    for (;;) {
      const size_t r = read_block(reference, ref_block, 1237);
      const size_t e = read_block(evaluated, eval_block, 1237);
      stream.add_reference(ref_block.data(), r);
      stream.add_evaluated(eval_block.data(), e);
      if (r == 0 && e == 0) break;
    }
    const tarvik::Results results = stream.finish();

    // The band lines of the band report, each shown as "band N (...)".
    const std::string report = tarvik::format_band_report({}, false, results);
    const std::string prefix = "Ener Ratio (Out/In) for critical band";
    for (size_t at = 0; at < report.size();) {
      const size_t end = report.find('\n', at);
      const std::string line = report.substr(at, end - at);
      if (line.compare(0, prefix.size(), prefix) == 0) {
        std::printf("band%s\n", line.c_str() + prefix.size());
      }
      at = end + 1;
    }
    std::fputs(tarvik::format_condensed_line(results).c_str(), stdout);
    std::printf("frames: %lld read, %lld measured, %lld active\n",
                static_cast<long long>(results.frames_read),
                static_cast<long long>(results.frames_measured),
                static_cast<long long>(results.frames_active));
  } catch (const tarvik::Error& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::fclose(reference);
  std::fclose(evaluated);
  return 0;
}
