// The results file layouts formatted from a results record handed in
// directly, for the values a run of the tool never produces itself.
#include "tarvik/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A not-a-number with its sign bit set (what 0.0 / 0.0 gives on x86) is
// written as "nan", never "-nan", so that a results file reads the same
// whatever produced the figures.
TEST(ResultsFile, NegativeNotANumberIsWrittenAsNan) {
  tarvik::Results r;
  r.seg_snr = -std::numeric_limits<double>::quiet_NaN();
  r.lsd_bin = -std::numeric_limits<float>::quiet_NaN();
  r.lsd_band = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(std::signbit(r.seg_snr) && std::signbit(r.lsd_bin));
  EXPECT_EQ(tarvik::format_condensed_line(r), "   nan,\tnan,\tnan\n");

  r.seg_snr = -0.004;  // rounds to "-0.00", as printf has it
  r.lsd_bin = 1.5f;
  r.lsd_band = -std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(tarvik::format_condensed_line(r), " -0.00,\t1.500000,\tnan\n");
}

}  // namespace
