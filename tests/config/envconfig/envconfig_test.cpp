#include "config/envconfig/envconfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace envconfig {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ReadsGoStyleSpans) {
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"10s", 10s},       {"1.5s", 1500ms}, {"300ms", 300ms}, {"1m30s", 90s},
      {"2h", 2h},         {"0s", 0s},       {"250us", 250us}, {"250\u00b5s", 250us},
      {"7ns", 7ns},       {"24h", 24h},     {".5s", 500ms},
  };
  for (const auto& c : cases) {
    const auto d = Duration("X", c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(Duration, RefusesWhatIsNotOne) {
  for (const char* text : {"", "10", "s", "-1s", "1 s", "1.2.3s", "5d", "10s ", "24h1ns", "1e3s"}) {
    const auto d = Duration("USERS_DRAIN_TIMEOUT", text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error(), std::string("USERS_DRAIN_TIMEOUT: \"") + text +
                             "\" is not a duration such as 10s, 1.5s, 500ms or 1m30s (at most 24h)");
  }
}

std::map<std::string, std::string> env;
const char* Lookup(const char* name) {
  const auto it = env.find(name);
  return it == env.end() ? nullptr : it->second.c_str();
}

TEST(Read, AdminListenerAndDrainTimeout) {
  env = {{"USERS_DATABASE_URL", "host=/x"}};
  auto s = Read(Lookup);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->adminAddr, "");
  EXPECT_EQ(s->drainTimeout, 10s);
  env["USERS_ADMIN_ADDR"] = "127.0.0.1:9081";
  env["USERS_DRAIN_TIMEOUT"] = "2.5s";
  s = Read(Lookup);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->adminAddr, "127.0.0.1:9081");
  EXPECT_EQ(s->drainTimeout, 2500ms);
  env["USERS_DRAIN_TIMEOUT"] = "forever";
  EXPECT_FALSE(Read(Lookup));
}

}  // namespace
}  // namespace envconfig
