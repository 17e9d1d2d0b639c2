// Guarded logarithms shared by the measures: every logarithm of an energy or
// a ratio adds 0.00001 to its argument, so silence gives a finite value.
#pragma once

#include <cmath>

namespace tarvik {

// log10(x + 0.00001).
inline double guarded_log10(double x) { return std::log10(x + 0.00001); }

// 10 log10(x + 0.00001): a power ratio or mean square in dB.
inline double power_to_db(double x) { return 10.0 * guarded_log10(x); }

}  // namespace tarvik
