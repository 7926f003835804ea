// The handle over a driver of the test's own: what Open and Statement leave to the driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sql/database.h"

namespace platform::sql {
namespace {

struct Seen {
  std::string dataSource;
  PoolLimits limits;
  std::vector<std::string> execs;
};
// Shared by the driver and both tests. Each call of MakeRecording replaces it whole, so the list
// of statements starts empty after every Open that gets that far.
Seen seen;

class RecordingDriver final : public detail::Driver {
 public:
  Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args) override {
    seen.execs.emplace_back(sql);
    // Reports the number of arguments as the rows affected, which lets a test see that they
    // arrived: ("a", 2) gives 2.
    return ExecResult(7, static_cast<std::int64_t>(args.size()));
  }
  Result<std::unique_ptr<detail::Cursor>> Query(std::string_view, std::span<const Arg>) override {
    return std::unexpected(Error::Usage("no rows here"));
  }
  PoolStats Stats() const override { return {1, 1, 0}; }
};

Result<std::unique_ptr<detail::Driver>> MakeRecording(std::string dataSource, PoolLimits limits) {
  // Recorded before the refusal is decided, so even a refused data source leaves its trace.
  seen = Seen{dataSource, limits, {}};
  if (dataSource == "refused") return std::unexpected(Error::Usage("refused by the driver"));
  return std::make_unique<RecordingDriver>();
}

TEST(OpenTest, GoesToTheRegisteredDriverOnly) {
  // Has to come before RegisterDriver below, after which the name is known.
  EXPECT_EQ(Open("recording", "x").error().Text(), "sql: unknown driver \"recording\"");
  // The engines are drivers like any other: none is known until a program registers it.
  EXPECT_EQ(Open("sqlite", "x").error().Text(), "sql: unknown driver \"sqlite\"");
  RegisterDriver("recording", &MakeRecording);

  // Three different values, so that limits swapped on their way to the driver would be noticed.
  const PoolLimits limits{3, 2, std::chrono::seconds(4)};
  std::unique_ptr<Database> db(*Open("recording", "source", limits));
  EXPECT_EQ(db->DriverName(), "recording");
  EXPECT_EQ(seen.dataSource, "source");
  EXPECT_EQ(seen.limits.maxOpen, 3);
  EXPECT_EQ(seen.limits.maxIdle, 2);
  EXPECT_EQ(seen.limits.timeout, std::chrono::seconds(4));
  EXPECT_EQ(db->GetStats(), (PoolStats{1, 1, 0}));

  EXPECT_EQ(Open("recording", "refused").error().Text(), "refused by the driver");
  // Negative limits never reach the driver.
  seen.dataSource.clear();
  // MakeRecording would have set the data source to "negative"; that it stays empty shows the
  // limits were checked first.
  EXPECT_EQ(Open("recording", "negative", PoolLimits{-1, 0}).error().Text(),
            "sql: pool limits cannot be negative");
  EXPECT_EQ(seen.dataSource, "");
}

TEST(OpenTest, AStatementRunsOnItsHandlesDriverUntilClosed) {
  // Repeats the registration so that this test can run alone. When both run in one process,
  // registering the same name again must be accepted.
  RegisterDriver("recording", &MakeRecording);
  std::unique_ptr<Database> db(*Open("recording", "source"));
  auto stmt = db->Prepare("INSERT 1");
  ASSERT_TRUE(stmt.has_value());
  EXPECT_TRUE(seen.execs.empty());  // nothing runs at Prepare
  auto ran = stmt->Exec("a", 2);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran->LastInsertId(), 7);
  EXPECT_EQ(*ran->RowsAffected(), 2);
  EXPECT_EQ(seen.execs, std::vector<std::string>{"INSERT 1"});
  stmt->Close();
  // The closed statement answers by itself: the count below stays at 1 because the driver is not
  // called.
  EXPECT_EQ(stmt->Exec().error().Text(), "sql: statement is closed");
  EXPECT_EQ(seen.execs.size(), 1u);
}

}  // namespace
}  // namespace platform::sql
