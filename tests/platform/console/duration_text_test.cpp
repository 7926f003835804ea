/*
 * Pins the text for nanosecond counts: one fitting unit below a second, hours, minutes and seconds
 * above, and both ends of the 64-bit range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/console/console.h"

using platform::console::DurationText;

TEST(DurationText, Table) {
  constexpr std::int64_t us = 1'000, ms = 1'000'000, s = 1'000'000'000;
  // 5400 * s + s / 4 is 5400.25 seconds, hence 1h30m0.25s. The minimum has no positive counterpart
  // in 64 bits, so negating it first would overflow.
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {us, "1\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {999'999, "999.999\xC2\xB5s"},
      {ms, "1ms"},
      {1'234'567, "1.234567ms"},
      {s, "1s"},
      {s + 1, "1.000000001s"},
      {3 * s / 2, "1.5s"},
      {61 * s, "1m1s"},
      {61 * s + s / 2, "1m1.5s"},
      {3600 * s, "1h0m0s"},
      {5400 * s + s / 4, "1h30m0.25s"},
      {-1'500, "-1.5\xC2\xB5s"},
      {-61 * s, "-1m1s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.ns), c.text) << c.ns;
}
