// The limits every array of the analysis is sized by.
#pragma once

#include <cstdint>

namespace tarvik {

// Largest frame, window and transform length in samples: the capacity of
// every sample and spectrum array.
constexpr int kMaxLength = 4096;
constexpr int kBufferSize = kMaxLength;

// Most bands a set holds: a set is at most 25 upper band edges.
constexpr int kMaxBands = 25;
// Highest first band: band numbers address the 25 upper edges of a set.
constexpr int kMaxFirstBand = 25;
// Number of built-in band sets.
constexpr int kBandSetCount = 6;

// The low 16 bits of a 32-bit value read as two's complement
// (65536 -> 0, 65636 -> 100, 40000 -> -25536): how 16-bit lengths and band
// numbers are taken from wider values.
inline int16_t low_16_bits(int32_t value) {
  const uint32_t low = static_cast<uint32_t>(value) & 0xFFFFu;
  return static_cast<int16_t>(low >= 0x8000u ? static_cast<int32_t>(low) - 0x10000
                                             : static_cast<int32_t>(low));
}

}  // namespace tarvik
