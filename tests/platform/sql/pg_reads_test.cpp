// Reads from a hot standby: never older than what the primary had acknowledged when they began,
// whatever the standby's lag; a standby that is away costs the reads nothing but a detour.
#include "platform/sql/postgres/pg_reads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/sql/database.h"
#include "platform/sql/postgres/pg_driver.h"
#include "tests/pgserver/pg_server.h"

namespace platform::sql::postgres {
namespace {

class PgReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!primary_.Available()) GTEST_SKIP() << primary_.Reason();
    standby_ = std::make_unique<pg_test::PgServer>(pg_test::PgServer::StandbyOf{primary_});
    Register();
    auto db = Open("postgres", primary_.Url(), {4, 4, std::chrono::seconds(5)});
    ASSERT_TRUE(db.has_value());
    db_.reset(*db);
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                          "v TEXT)"));
    auto reads = OpenReads(primary_.Url(), standby_->Url(), {4, 4, std::chrono::seconds(5)});
    ASSERT_TRUE(reads.has_value()) << reads.error().Text();
    reads_.reset(reads->db);
    stats_ = reads->stats;
  }

  // Inserts a row on the primary and reads it back at once through `from`: true when found.
  static bool WriteThenRead(Database& primary, Database& from, int i) {
    std::int64_t id = 0;
    if (!primary.QueryRow("INSERT INTO t (v) VALUES ($1) RETURNING id", std::to_string(i))
             .Scan(id)) {
      ADD_FAILURE() << "insert failed";
      return false;
    }
    std::string v;
    auto read = from.QueryRow("SELECT v FROM t WHERE id = $1", id).Scan(v);
    EXPECT_TRUE(read || read.error().IsNoRows()) << read.error().Text();
    return read && v == std::to_string(i);
  }

  pg_test::PgServer primary_;
  std::unique_ptr<pg_test::PgServer> standby_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Database> reads_;
  std::shared_ptr<const ReadStats> stats_;
};

TEST_F(PgReadsTest, AReadSeesEveryWriteAcknowledgedBeforeItHoweverLateTheStandbyApplies) {
  // The standby on its own, as a plain handle: what a read there shows right after a write.
  auto direct = Open("postgres", standby_->Url(), {2, 2, std::chrono::seconds(5)});
  ASSERT_TRUE(direct.has_value());
  const std::unique_ptr<Database> plain(*direct);

  const struct {
    const char* name;
    const char* delay;
  } standbys[] = {{"keeping up", "0"}, {"applying each commit 300 ms late", "300ms"}};
  int i = 0;
  for (const auto& s : standbys) {
    SCOPED_TRACE(s.name);
    standby_->Query(std::string("ALTER SYSTEM SET recovery_min_apply_delay = '") + s.delay + "'");
    standby_->Query("SELECT pg_reload_conf()");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ReadCounts before = stats_->Counts();
    int stalePlain = 0;
    for (int n = 0; n < 20; ++n) {
      EXPECT_TRUE(WriteThenRead(*db_, *reads_, ++i)) << "stale read of row " << i;
      if (!WriteThenRead(*db_, *plain, ++i)) ++stalePlain;
    }
    const ReadCounts after = stats_->Counts();
    if (std::string_view(s.delay) == "0") {
      EXPECT_GT(after.byStandby - before.byStandby, 10u) << "the standby served too few";
    } else {
      // The late standby would have shown old rows: its reads went to the primary instead.
      EXPECT_EQ(stalePlain, 20) << "the delay did not make the standby stale";
      EXPECT_GT(after.behind - before.behind, 0u);
      EXPECT_GT(after.byPrimary - before.byPrimary, 0u);
    }
  }
}

TEST_F(PgReadsTest, AStandbyThatIsAwayPassesItsReadsOnAndServesAgainOnceBack) {
  ASSERT_TRUE(WriteThenRead(*db_, *reads_, 1));
  ASSERT_TRUE(standby_->Stop());
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(WriteThenRead(*db_, *reads_, i));
  EXPECT_GT(stats_->Counts().unavailable, 0u);
  EXPECT_GT(stats_->Counts().byPrimary, 0u);

  ASSERT_TRUE(standby_->Start()) << standby_->Log();
  const std::uint64_t before = stats_->Counts().byStandby;
  bool back = false;
  for (int i = 6; i < 400 && !back; ++i) {
    EXPECT_TRUE(WriteThenRead(*db_, *reads_, i));
    back = stats_->Counts().byStandby > before;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(back) << "the standby was not used again";
}

}  // namespace
}  // namespace platform::sql::postgres
