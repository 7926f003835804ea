// A multi-host URL whose first server hangs (frozen with SIGSTOP: a connect to it waits forever
// for the server's first word): statements still reach the next server within their deadline, and
// only the first new connection waits on the hung one.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/sql/postgres/pg_driver.h"
#include "tests/pgserver/pg_server.h"

namespace platform::sql::detail {
namespace {

class PgHungHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hung_.Available()) GTEST_SKIP() << hung_.Reason();
    hung_.SignalAll(SIGSTOP);
  }
  // Its processes must run again to be stopped.
  void TearDown() override { hung_.SignalAll(SIGCONT); }

  pg_test::PgServer hung_;
  pg_test::PgServer healthy_;
};

TEST_F(PgHungHostTest, AHungFirstHostCostsOnlyTheFirstConnectionAShareOfItsDeadline) {
  const struct {
    const char* name;
    std::string options;
  } cases[] = {
      {"no connect_timeout", ""},
      // Raised to 2 s, the whole of the request's deadline.
      {"connect_timeout=1", " connect_timeout=1"},
  };
  const std::string waitedOnHung = "postgres: connecting to " + hung_.SocketDir() + ": timed out";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = "host=" + hung_.SocketDir() + "," + healthy_.SocketDir() +
                            " user=postgres dbname=postgres" + c.options;
    // No idle connection is kept: every statement opens one.
    auto d = NewPgDriver(url, 1, 0, std::chrono::seconds(2));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    ::testing::internal::CaptureStderr();
    std::vector<std::string> failures;
    for (int i = 0; i < 5; ++i) {
      auto r = (*d)->Exec("SELECT 1", {});
      if (!r) failures.push_back(r.error().Text());
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures, std::vector<std::string>{});
    int waits = 0;
    for (auto at = log.find(waitedOnHung); at != std::string::npos;
         at = log.find(waitedOnHung, at + 1)) {
      ++waits;
    }
    EXPECT_EQ(waits, 1) << log;
  }
}

}  // namespace
}  // namespace platform::sql::detail
