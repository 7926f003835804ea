// users-server-pg's settings: the duration text, the database deadline, the admin listener, the
// drain timeout and the staleness bound of reads.
#include "config/envconfig/envconfig.h"

#include <gtest/gtest.h>

#include <cstring>

namespace envconfig {
namespace {

using std::chrono::milliseconds;

// A number needs a unit right after it, and several parts add up: 1m30s is 60000 + 30000 ms.
// Fractions of a millisecond are dropped, so 1500 µs gives 1 ms. Both bounds are inclusive:
// 1000000ns and 24h pass, while 999us and 25h do not.
TEST(ParseDuration, TheProgramsOwnDurationTextWithinBounds) {
  const struct {
    const char* text;
    std::optional<milliseconds> value;
  } cases[] = {
      {"5s", milliseconds(5000)},      {"250ms", milliseconds(250)},
      {"1m", milliseconds(60000)},     {"1m30s", milliseconds(90000)},
      {"1.5s", milliseconds(1500)},    {"2h", milliseconds(7200000)},
      {"1000000ns", milliseconds(1)},  {"1500\u00b5s", milliseconds(1)},
      {"24h", milliseconds(86400000)}, {"", std::nullopt},
      {"5", std::nullopt},             {"5 s", std::nullopt},
      {"s", std::nullopt},             {"-1s", std::nullopt},
      {"0s", std::nullopt},            {"999us", std::nullopt},
      {"25h", std::nullopt},           {"1.2.3s", std::nullopt},
      {"5sec", std::nullopt},          {".s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.value) << c.text;
}

TEST(Read, TheDatabaseTimeoutDefaultsToFiveSecondsAndAWrongOneNamesTheVariable) {
  // Static, so that the lambda can read it without a capture; assigning it between calls changes
  // what the next Read sees.
  static const char* timeout = nullptr;
  // Plays the part of the environment, where nullptr means that the variable is not set.
  auto lookup = [](const char* name) -> const char* {
    if (std::strcmp(name, "USERS_DATABASE_URL") == 0) return "host=/x";
    if (std::strcmp(name, "USERS_DB_TIMEOUT") == 0) return timeout;
    return nullptr;
  };
  EXPECT_EQ(Read(lookup)->dbTimeout, milliseconds(5000));
  timeout = "250ms";
  EXPECT_EQ(Read(lookup)->dbTimeout, milliseconds(250));
  // The error names the variable, quotes the value as given and states the accepted range, all
  // compared word for word.
  timeout = "soon";
  EXPECT_EQ(Read(lookup).error(),
            "USERS_DB_TIMEOUT: \"soon\" is not a duration from 1ms to 24h, such as 5s, 250ms or "
            "1m");
}

TEST(Read, AdminListenerAndDrainTimeout) {
  static const char* admin = nullptr;
  static const char* drain = nullptr;
  auto lookup = [](const char* name) -> const char* {
    if (std::strcmp(name, "USERS_DATABASE_URL") == 0) return "host=/x";
    if (std::strcmp(name, "USERS_ADMIN_ADDR") == 0) return admin;
    if (std::strcmp(name, "USERS_DRAIN_TIMEOUT") == 0) return drain;
    return nullptr;
  };
  // With both variables unset the admin address is empty and the drain timeout is ten seconds.
  EXPECT_EQ(Read(lookup)->adminAddr, "");
  EXPECT_EQ(Read(lookup)->drainTimeout, milliseconds(10000));
  admin = "127.0.0.1:9081";
  drain = "2.5s";
  EXPECT_EQ(Read(lookup)->adminAddr, "127.0.0.1:9081");
  EXPECT_EQ(Read(lookup)->drainTimeout, milliseconds(2500));
  // A bare number is refused for want of a unit, even one that equals the default in seconds. The
  // examples in the message differ from those for the database timeout.
  drain = "10";
  EXPECT_EQ(Read(lookup).error(),
            "USERS_DRAIN_TIMEOUT: \"10\" is not a duration from 1ms to 24h, such as 10s, 250ms "
            "or 1m");
}

TEST(Read, ReadStalenessIsZeroOrADuration) {
  static const char* staleness = nullptr;
  auto lookup = [](const char* name) -> const char* {
    if (std::strcmp(name, "USERS_DATABASE_URL") == 0) return "host=/x";
    if (std::strcmp(name, "USERS_READ_MAX_STALENESS") == 0) return staleness;
    return nullptr;
  };
  EXPECT_EQ(Read(lookup)->readMaxStaleness, milliseconds(0));
  // A bare 0 is accepted here and means the same as leaving the variable unset; the error text
  // below therefore mentions 0 beside the range.
  staleness = "0";
  EXPECT_EQ(Read(lookup)->readMaxStaleness, milliseconds(0));
  staleness = "30s";
  EXPECT_EQ(Read(lookup)->readMaxStaleness, milliseconds(30000));
  staleness = "-1s";
  EXPECT_EQ(Read(lookup).error(),
            "USERS_READ_MAX_STALENESS: \"-1s\" is not 0 or a duration from 1ms to 24h, such as 30s "
            "or 1m");
}

}  // namespace
}  // namespace envconfig
