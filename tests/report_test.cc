// The results file layouts formatted from a results record handed in
// directly, for the values a run of the tool never produces itself.
#include "tarvik/report.h"
#include "tarvik/frame_trace.h"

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

// The trace's header and a row: 17 significant digits, 0/1 gates, empty
// cells for values not computed.
TEST(FrameTrace, HeaderAndRows) {
  EXPECT_EQ(tarvik::format_frame_trace_header(2),
            "frame,start_s,measured,active,reference_level_db,evaluated_level_db,snr_db,"
            "snr_weight,lsd_bin_db,lsd_band_db,band_0_reference_energy,band_0_evaluated_energy,"
            "band_1_reference_energy,band_1_evaluated_energy\n");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  tarvik::FrameRecord r;
  r.index = 12;
  r.measured = true;
  r.active = false;
  r.reference_level_db = 0.1;
  r.evaluated_level_db = -3.0;
  r.snr_db = 6.0206103324890137;
  r.snr_weight = 0.0;
  r.lsd_bin_db = 1e-300;
  r.lsd_band_db = nan;
  r.reference_energy = {nan, 123456789.125};
  r.evaluated_energy = {nan, 0.03};
  EXPECT_EQ(tarvik::format_frame_trace_row(r, 0.24),
            "12,0.23999999999999999,1,0,0.10000000000000001,-3,6.0206103324890137,0,"
            "1e-300,,,,123456789.125,0.029999999999999999\n");
}
