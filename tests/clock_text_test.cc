// The batch progress line's "left" time: minutes and seconds under an hour,
// hours from an hour on, rounded to the nearest second.
#include "batch/clock_text.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace batch {
namespace {

TEST(ClockText, MinutesUnderAnHourAndHoursFromAnHourOn) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0.0, "0:00"},
      {0.49, "0:00"},
      {0.5, "0:01"},
      {59.6, "1:00"},
      {123.0, "2:03"},
      {3599.49, "59:59"},
      // Rounded up into the hour: the hour's form, not "60:00".
      {3599.5, "1:00:00"},
      {3600.0, "1:00:00"},
      {3723.0, "1:02:03"},
      {36000.0 + 59 * 60 + 59, "10:59:59"},
      {90061.0, "25:01:01"},
      // No estimate yet, or none worth showing.
      {-5.0, "0:00"},
      {1e9, "0:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace batch
}  // namespace tarvik
