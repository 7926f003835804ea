/*
 * Checks which id, if any, is read from a raw query string, by running a table of queries through
 * one comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "internal/controller/user_controller/user_id.h"

namespace {

using user_controller::UserIDFromQuery;

// Decoding comes before the number is read: "id=%2B5" becomes "+5" and gives 5, while "id=+5"
// becomes a blank and 5 and gives none.
TEST(UserIDFromQuery, Table) {
  // The two ends of the range are accepted, and one step past either gives no id rather than a
  // wrapped or clamped one.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* query;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"id=5", 5},
      {"id=5&id=7", 5},
      {"id=x&id=5", std::nullopt},  // the first "id" wins even when unusable
      {"a=%zz&id=5", 5},            // only the malformed piece is lost
      {"id=5;x=1", std::nullopt},   // ";" is no separator: the whole piece is dropped
      {"x;y&id=5", 5},
      {"&&id=5&", 5},
      {"id=%35", 5},
      {"%69d=5", 5},
      {"ID=5", std::nullopt},
      {"id=5%", std::nullopt},
      {"id=%2B5", 5},
      {"id=+5", std::nullopt},  // "+" decodes to a blank
      {"id=007", 7},
      {"id=-0", 0},
      {"id=-3", -3},
      {"id=9223372036854775807", kMax},
      {"id=-9223372036854775808", kMin},
      {"id=9223372036854775808", std::nullopt},
      {"id=-9223372036854775809", std::nullopt},
      {"id=", std::nullopt},
      {"id", std::nullopt},
      {"", std::nullopt},
      {"id=1.0", std::nullopt},
      {"id=1e3", std::nullopt},
      {"id=0x10", std::nullopt},
      {"id=1_000", std::nullopt},
      {"id=%205", std::nullopt},
      {"id=5%20", std::nullopt},
      {"id=%2B-5", std::nullopt},
      {"id=--5", std::nullopt},
      {"id=-", std::nullopt},
      {"id=%2B", std::nullopt},
      {"id=%D9%A5", std::nullopt},  // a non-ASCII digit
  };
  // Comparing optionals checks presence as well as value, so the 0 from "id=-0" is not mistaken
  // for no id.
  for (const auto& c : cases) EXPECT_EQ(UserIDFromQuery(c.query), c.id) << c.query;
}

}  // namespace
