// Fuzz target over the contents of the four input files (reference,
// evaluated, VAD, mask) under settings that are valid or not.
//
// Input layout: 16 bytes of settings, then the file contents.
//   byte 0      bits 0-1 sampling frequency (8000, 16000, 32000, 48000),
//               bit 2 -m, bit 3 a VAD file, bit 4 a mask file, bit 5 -f,
//               bit 6 -l, bit 7 -k
//   bytes 1-2   -f word (signed 16-bit, little-endian)
//   bytes 3-4   -l word
//   byte 5      -k word (signed)
//   byte 6      -b word (signed; given when not 0x7f)
//   bytes 7-8   -c word (signed 16-bit; given when not 0x7fff)
//   bytes 9-14  sizes of the reference, evaluated and VAD file (16-bit each);
//               the mask file takes the rest
//   byte 15     reserved
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_run.h"

namespace {

int16_t le16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  const tarvik_fuzz::Sandbox sandbox;
  const uint8_t flags = data[0];
  static const char* const kRates[] = {"8000", "16000", "32000", "48000"};

  const uint8_t* rest = data + 16;
  size_t left = size - 16;
  std::string contents[4];
  for (int i = 0; i < 3; ++i) {
    size_t n = static_cast<uint16_t>(le16(data + 9 + 2 * i));
    if (n > left) n = left;
    contents[i].assign(reinterpret_cast<const char*>(rest), n);
    rest += n;
    left -= n;
  }
  contents[3].assign(reinterpret_cast<const char*>(rest), left);
  const char* const names[] = {"ref.pcm", "eval.pcm", "vad.pcm", "mask.pcm"};
  for (int i = 0; i < 4; ++i) tarvik_fuzz::write_file(names[i], contents[i]);

  std::vector<std::string> words = {"-i", "ref.pcm", "-o", "eval.pcm", "-t", "results.txt",
                                    "-r", kRates[flags & 3]};
  if (flags & 0x04) words.push_back("-m");
  if (flags & 0x08) words.insert(words.end(), {"-v", "vad.pcm"});
  if (flags & 0x10) words.insert(words.end(), {"-s", "mask.pcm"});
  if (flags & 0x20) words.insert(words.end(), {"-f", std::to_string(le16(data + 1))});
  if (flags & 0x40) words.insert(words.end(), {"-l", std::to_string(le16(data + 3))});
  if (flags & 0x80) {
    words.insert(words.end(), {"-k", std::to_string(static_cast<int8_t>(data[5]))});
  }
  if (data[6] != 0x7f) {
    words.insert(words.end(), {"-b", std::to_string(static_cast<int8_t>(data[6]))});
  }
  if (le16(data + 7) != 0x7fff) words.insert(words.end(), {"-c", std::to_string(le16(data + 7))});

  const bool completed = tarvik_fuzz::run_tool(words);
  // A failed run writes nothing; a completed one appends one report.
  tarvik_fuzz::check_results(tarvik_fuzz::read_file("results.txt"), completed, flags & 0x04);
  return 0;
}
