// The limits every array of the analysis is sized by.
#pragma once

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

}  // namespace tarvik
