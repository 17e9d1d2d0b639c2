// Guard constants and guarded logarithms shared by the measures.
#pragma once

#include <cmath>

namespace tarvik {

// Start of the counts and energies that are divided by or taken the
// logarithm of: the SNR's frame energies and level sum and the measured-frame
// count start here, not at 0, so that silence and an empty run give finite
// values.
constexpr float kCountStart = 0.01f;

// What every logarithm of an energy or a ratio adds to its argument, so
// that silence gives a finite value.
constexpr double kLogGuard = 0.00001;

// log10(x + 0.00001).
inline double guarded_log10(double x) { return std::log10(x + kLogGuard); }

// 10 log10(x + 0.00001): a power ratio or mean square in dB.
inline double power_to_db(double x) { return 10.0 * guarded_log10(x); }

}  // namespace tarvik
