#include "run/pcm16_input.h"

#include <array>
#include <cstdio>
#include <string>

#include "run/run_failure.h"

namespace tarvik {

int read_pcm16(const NamedFile& source, const char* role, int16_t* dst, int count) {
  if (count <= 0) return 0;
  // Bytes are assembled explicitly, so the files read the same on any host.
  std::array<unsigned char, 2 * 4096> bytes;
  int done = 0;
  while (done < count) {
    const int chunk = count - done < 4096 ? count - done : 4096;
    const size_t got = std::fread(bytes.data(), 1, 2 * static_cast<size_t>(chunk), source.get());
    const int whole = static_cast<int>(got / 2);
    for (int i = 0; i < whole; ++i) {
      const unsigned value = bytes[2 * i] | (static_cast<unsigned>(bytes[2 * i + 1]) << 8);
      dst[done + i] = static_cast<int16_t>(value >= 0x8000u ? static_cast<int>(value) - 0x10000
                                                            : static_cast<int>(value));
    }
    done += whole;
    if (got < 2 * static_cast<size_t>(chunk)) {
      if (std::ferror(source.get())) {
        throw RunFailure(std::string("Error reading ") + role + " file: " + source.name + " !!\n");
      }
      break;
    }
  }
  return done;
}

}  // namespace tarvik
