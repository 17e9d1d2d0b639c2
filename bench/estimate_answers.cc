// Prints every field of the delay estimate for a list of signal pairs, so
// that two builds' answers can be compared line by line
// (bench/estimate_answers.py makes the pairs and does the comparing).
//
//   estimate_answers [--kept] < LIST
//
// With --kept every estimate works in one workspace kept from pair to pair
// (as a batch's thread does), else each in its own; the answers must be
// the same.
//
// Each line of LIST is `NAME RATE REFERENCE EVALUATED [SAMPLES]`: two
// headerless 16-bit little-endian files and, when given, the number of
// samples of each that the estimate is handed (a shorter prefix). Each
// output line is `NAME found lag inverted correlation correlation_at_zero
// samples max_lag`, the correlations as hexadecimal floats.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tarvik/tarvik.h"

namespace {

bool read_samples(const std::string& path, std::vector<int16_t>& samples) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  samples.resize(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto low = static_cast<uint8_t>(bytes[2 * i]);
    const auto high = static_cast<uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool kept = argc > 1 && std::string(argv[1]) == "--kept";
  tarvik::DelayWorkspace workspace;
  std::string line;
  std::vector<int16_t> reference;
  std::vector<int16_t> evaluated;
  while (std::getline(std::cin, line)) {
    std::istringstream fields(line);
    std::string name;
    double rate = 0;
    std::string reference_path;
    std::string evaluated_path;
    if (!(fields >> name >> rate >> reference_path >> evaluated_path)) continue;
    size_t limit = SIZE_MAX;
    fields >> limit;
    if (!read_samples(reference_path, reference) || !read_samples(evaluated_path, evaluated)) {
      std::fprintf(stderr, "estimate_answers: cannot read the pair %s\n", name.c_str());
      return 1;
    }
    try {
      const size_t reference_count = std::min(reference.size(), limit);
      const size_t evaluated_count = std::min(evaluated.size(), limit);
      const tarvik::DelayEstimate e =
          kept ? tarvik::estimate_delay(reference.data(), reference_count, evaluated.data(),
                                        evaluated_count, rate, workspace)
               : tarvik::estimate_delay(reference.data(), reference_count, evaluated.data(),
                                        evaluated_count, rate);
      std::printf("%s %d %lld %d %a %a %lld %lld\n", name.c_str(), e.found ? 1 : 0,
                  static_cast<long long>(e.lag), e.inverted ? 1 : 0, e.correlation,
                  e.correlation_at_zero, static_cast<long long>(e.samples),
                  static_cast<long long>(e.max_lag));
    } catch (const tarvik::Error& error) {
      std::printf("%s error %s\n", name.c_str(), error.what());
    }
  }
  return 0;
}
