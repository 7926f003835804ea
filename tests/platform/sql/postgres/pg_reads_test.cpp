// Reads from hot standbys: never older than what the primary had acknowledged when they began,
// whatever the standby's lag, and only from standbys of that primary; a standby that is away costs
// the reads nothing but a detour, and one that was set aside is used again; a primary that pauses
// costs a read wait up to its deadline, not an early failure.
#include "platform/sql/postgres/pg_reads.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A commit that waits for its synchronous standby's answer is written, streamed and replayed on
// the standbys before the primary shows it. A read must not show it from a standby: a read or
// write on the primary right after would not see it, and the history would run backwards. Here
// the synchronous standby named never answers, so the commit stays hidden on the primary while
// the (asynchronous) standby of the reads has it.
TEST_F(PgReadsTest, AReadNeverShowsACommitThePrimaryDoesNotShowYet) {
  auto direct = Open("postgres", standby_->Url(), {2, 2, std::chrono::seconds(5)});
  ASSERT_TRUE(direct.has_value());
  const std::unique_ptr<Database> plain(*direct);
  const auto count = [](Database& db) {
    std::int64_t n = -1;
    auto read = db.QueryRow("SELECT count(*) FROM t WHERE v = 'hidden'").Scan(n);
    EXPECT_TRUE(read) << read.error().Text();
    return n;
  };
  ASSERT_TRUE(WriteThenRead(*db_, *reads_, 1));  // the standby serves

  primary_.Query("ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
  primary_.Query("SELECT pg_reload_conf()");
  PGconn* writer = PQconnectdb(primary_.Url().c_str());
  ASSERT_EQ(PQstatus(writer), CONNECTION_OK) << PQerrorMessage(writer);
  ASSERT_EQ(PQsendQuery(writer, "INSERT INTO t (v) VALUES ('hidden')"), 1);
  bool replayed = false;
  for (int i = 0; i < 100 && !replayed; ++i) {
    replayed = count(*plain) == 1;
    if (!replayed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(replayed) << "the standby never showed the hidden commit";
  EXPECT_EQ(count(*db_), 0) << "the primary shows a commit still waiting for its standby";

  const ReadCounts before = stats_->Counts();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(count(*reads_), 0) << "read " << i << " showed it";
  EXPECT_GT(stats_->Counts().ahead, before.ahead);

  // Once the primary shows it, so do the reads, from the standby again.
  primary_.Query("ALTER SYSTEM SET synchronous_standby_names = ''");
  primary_.Query("SELECT pg_reload_conf()");
  while (PGresult* r = PQgetResult(writer)) {
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(writer);
  const std::uint64_t byStandby = stats_->Counts().byStandby;
  EXPECT_EQ(count(*reads_), 1);
  EXPECT_GT(stats_->Counts().byStandby, byStandby);
}

// With a bound on staleness, a read the primary cannot give a position for relies on the last
// one had, while it is younger than the bound: the standby serves what was acknowledged before
// it. Past the bound, or without one, such a read fails.
TEST_F(PgReadsTest, WithThePrimaryGoneReadsRelyOnTheLastPositionWhileTheBoundAllows) {
  constexpr auto kBound = std::chrono::milliseconds(3000);
  auto opened = OpenReads(primary_.Url(), standby_->Url(), {2, 2, std::chrono::seconds(2)}, kBound);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  const std::unique_ptr<Database> bounded(opened->db);
  const std::shared_ptr<const ReadStats> stats = opened->stats;
  const auto read = [&](std::int64_t id) {
    std::string v;
    auto r = bounded->QueryRow("SELECT v FROM t WHERE id = $1", id).Scan(v);
    return r ? v : "error: " + r.error().Text();
  };

  std::int64_t id = 0;
  ASSERT_TRUE(db_->QueryRow("INSERT INTO t (v) VALUES ('before') RETURNING id").Scan(id));
  EXPECT_EQ(read(id), "before");  // a fresh position, remembered
  const auto had = std::chrono::steady_clock::now();
  ASSERT_TRUE(primary_.Stop());
  EXPECT_EQ(read(id), "before");
  EXPECT_GT(stats->Counts().byStandbyStale, 0u);
  EXPECT_EQ(stats->Counts().byStandby, 1u);
  std::this_thread::sleep_until(had + kBound + std::chrono::milliseconds(200));
  EXPECT_TRUE(read(id).starts_with("error: database unavailable")) << read(id);

  // Without a bound, as the fixture's handle: no read without the primary.
  std::string v;
  EXPECT_FALSE(reads_->QueryRow("SELECT v FROM t WHERE id = $1", id).Scan(v));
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

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Rows 1..kRows of t, v = "p<id>" on the primary of the fixture below.
constexpr int kRows = 20;

// One read as its caller saw it.
struct Outcome {
  Clock::time_point start, end;
  int id = 0;
  std::string value;  // v of the row read; empty when the read failed
  std::string error;
};

// Threads that read rows of t through `reads` one after another, a few ms apart, until stopped:
// enough of them at once that reads share runs.
class Readers {
 public:
  Readers(Database& reads, int threads) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, &reads, t] {
        for (int i = t; !stop_; i += 7) {
          Outcome o;
          o.id = 1 + i % kRows;
          o.start = Clock::now();
          auto read = reads.QueryRow("SELECT v FROM t WHERE id = $1", o.id).Scan(o.value);
          o.end = Clock::now();
          if (!read) {
            o.value.clear();
            o.error = read.error().Text();
          }
          {
            std::lock_guard lock(mu_);
            outcomes_.push_back(std::move(o));
          }
          std::this_thread::sleep_for(milliseconds(2));
        }
      });
    }
  }
  ~Readers() { Stop(); }

  // Waits for the reads under way; all reads so far.
  std::vector<Outcome> Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

// v of row `id` on the primary.
std::string Want(int id) {
  std::string v = "p";
  v += std::to_string(id);
  return v;
}

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count());
}

// Waits up to `patience` until `done`, checking every 100 ms.
bool Within(Clock::duration patience, const std::function<bool()>& done) {
  const auto until = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return true;
}

std::int64_t Number(const std::vector<std::string>& rows) {
  return rows.size() == 1 && !rows[0].empty() && !rows[0].starts_with("ERROR")
             ? std::stoll(rows[0])
             : -1;
}

// A primary with t filled and standbys made from it as a test asks; every server runs again at
// the end, whatever the test froze.
class PgStandbysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!primary_.Available()) GTEST_SKIP() << primary_.Reason();
    Register();
    primary_.Query("CREATE TABLE t (id BIGINT PRIMARY KEY, v TEXT)");
    ASSERT_EQ(primary_.Query("INSERT INTO t SELECT i, 'p' || i FROM generate_series(1, " +
                             std::to_string(kRows) + ") AS i"),
              std::vector<std::string>{});
  }
  void TearDown() override {
    primary_.SignalAll(SIGCONT);
    for (auto& standby : standbys_) standby->SignalAll(SIGCONT);
  }

  pg_test::PgServer& AddStandby() {
    standbys_.push_back(
        std::make_unique<pg_test::PgServer>(pg_test::PgServer::StandbyOf{primary_}));
    return *standbys_.back();
  }
  // A handle of reads from `hosts` (socket directories, in the URL's order).
  std::unique_ptr<Database> OpenOn(const std::vector<std::string>& hosts, milliseconds timeout) {
    std::string url = "host=";
    for (const std::string& host : hosts) {
      if (&host != &hosts.front()) url += ",";
      url += host;
    }
    url += " user=postgres dbname=postgres";
    auto reads = OpenReads(primary_.Url(), url, {4, 4, timeout});
    EXPECT_TRUE(reads.has_value()) << reads.error().Text();
    if (!reads) return nullptr;
    stats_ = reads->stats;
    return std::unique_ptr<Database>(reads->db);
  }
  // From the two standbys.
  std::unique_ptr<Database> OpenTwo(milliseconds timeout) {
    AddStandby();
    AddStandby();
    return OpenOn({standbys_[0]->SocketDir(), standbys_[1]->SocketDir()}, timeout);
  }

  pg_test::PgServer primary_;
  std::vector<std::unique_ptr<pg_test::PgServer>> standbys_;
  std::shared_ptr<const ReadStats> stats_;
};

// The reads that failed, each with how long after its start.
std::vector<std::string> Failures(const std::vector<Outcome>& outcomes) {
  std::vector<std::string> failed;
  for (const Outcome& o : outcomes) {
    if (!o.error.empty()) {
      std::string line = "after ";
      line += std::to_string(Ms(o.end - o.start));
      line += " ms: ";
      line += o.error;
      failed.push_back(std::move(line));
    }
  }
  if (failed.size() > 5) failed.resize(5);
  return failed;
}

TEST_F(PgStandbysTest, AReadWaitsOutABriefFreezeOfThePrimaryWithinItsDeadline) {
  const auto reads = OpenTwo(seconds(2));
  ASSERT_TRUE(reads);
  Readers readers(*reads, 4);
  std::this_thread::sleep_for(milliseconds(500));
  std::vector<std::pair<Clock::time_point, Clock::time_point>> freezes;
  for (int i = 0; i < 3; ++i) {
    const auto from = Clock::now();
    primary_.SignalAll(SIGSTOP);
    std::this_thread::sleep_for(milliseconds(400));
    primary_.SignalAll(SIGCONT);
    freezes.emplace_back(from, Clock::now());
    std::this_thread::sleep_for(milliseconds(600));
  }
  const std::vector<Outcome> outcomes = readers.Stop();

  for (const auto& [from, to] : freezes) {
    EXPECT_TRUE(std::any_of(outcomes.begin(), outcomes.end(), [&](const Outcome& o) {
      return o.start >= from && o.start < to;
    })) << "no read began while the primary was frozen";
  }
  // A freeze far shorter than the deadline costs a read some wait, not its answer.
  EXPECT_EQ(Failures(outcomes), std::vector<std::string>{}) << outcomes.size() << " reads";
  for (const Outcome& o : outcomes) {
    if (o.error.empty()) {
      EXPECT_EQ(o.value, Want(o.id));
    }
  }
}

TEST_F(PgStandbysTest, AReadThePrimaryCannotServeFailsAtItsDeadlineNotBefore) {
  AddStandby();
  AddStandby();
  for (const milliseconds timeout : {milliseconds(1000), milliseconds(2000)}) {
    SCOPED_TRACE(std::to_string(timeout.count()) + " ms timeout");
    const auto reads = OpenOn({standbys_[0]->SocketDir(), standbys_[1]->SocketDir()}, timeout);
    ASSERT_TRUE(reads);
    Readers readers(*reads, 4);
    std::this_thread::sleep_for(milliseconds(300));
    const auto from = Clock::now();
    primary_.SignalAll(SIGSTOP);
    std::this_thread::sleep_for(seconds(3));
    primary_.SignalAll(SIGCONT);
    const std::vector<Outcome> outcomes = readers.Stop();

    int failed = 0;
    std::vector<std::string> early, late;
    for (const Outcome& o : outcomes) {
      if (o.error.empty()) continue;
      ++failed;
      std::string line = std::to_string(Ms(o.start - from));
      line += " ms into the freeze, after ";
      line += std::to_string(Ms(o.end - o.start));
      line += " ms: ";
      line += o.error;
      // The driver may stop a statement a little early; its answer still waits for the deadline.
      if (o.end - o.start < timeout - milliseconds(100) && early.size() < 5) early.push_back(line);
      if (o.end - o.start > timeout + milliseconds(1500) && late.size() < 5) late.push_back(line);
    }
    EXPECT_EQ(early, std::vector<std::string>{}) << "failed before the deadline";
    EXPECT_EQ(late, std::vector<std::string>{}) << "failed long after the deadline";
    EXPECT_GT(failed, 0) << "no read felt the freeze";
  }
}

// Reads of t on a server by its own count (that of a standby is its own too).
std::int64_t ReadsOfT(const pg_test::PgServer& server) {
  return Number(server.Query("SELECT coalesce(seq_scan, 0) + coalesce(idx_scan, 0) "
                             "FROM pg_stat_user_tables WHERE relname = 't'"));
}

TEST_F(PgStandbysTest, AStandbySetAsideServesAgainAfterThePrimaryWasAwayDuringItsProbe) {
  const auto reads = OpenTwo(seconds(2));
  ASSERT_TRUE(reads);
  Readers readers(*reads, 4);
  // Both serve while healthy: what the end of the test waits for is possible.
  const auto servesBoth = [&] {
    const std::array<std::int64_t, 2> from{ReadsOfT(*standbys_[0]), ReadsOfT(*standbys_[1])};
    return Within(seconds(10), [&] {
      return ReadsOfT(*standbys_[0]) > from[0] + 20 && ReadsOfT(*standbys_[1]) > from[1] + 20;
    });
  };
  ASSERT_TRUE(servesBoth()) << "the standbys do not serve to begin with";

  // Both set aside (reads go to the primary meanwhile); then the primary is away when their
  // pauses end, so that their probes find no position. The freeze outlasts a pause after two
  // failures in a row (2 s).
  for (auto& standby : standbys_) standby->SignalAll(SIGSTOP);
  std::this_thread::sleep_for(milliseconds(1500));
  primary_.SignalAll(SIGSTOP);
  std::this_thread::sleep_for(milliseconds(100));
  for (auto& standby : standbys_) standby->SignalAll(SIGCONT);
  std::this_thread::sleep_for(milliseconds(2900));
  primary_.SignalAll(SIGCONT);
  std::this_thread::sleep_for(seconds(1));

  const std::uint64_t byStandby = stats_->Counts().byStandby;
  EXPECT_TRUE(servesBoth()) << "a standby is not used again: reads of t on the standbys "
                            << ReadsOfT(*standbys_[0]) << ", " << ReadsOfT(*standbys_[1])
                            << "; reads by standbys " << stats_->Counts().byStandby - byStandby
                            << " since the primary thawed";
  const std::vector<Outcome> outcomes = readers.Stop();
  EXPECT_FALSE(outcomes.empty());
}

TEST_F(PgStandbysTest, OnlyStandbysOfThisPrimaryServeReads) {
  pg_test::PgServer& standby = AddStandby();
  // Another cluster with the same table and ids, and a standby of it far ahead of this primary's
  // WAL, so that a replay check alone lets it through.
  pg_test::PgServer other;
  other.Query("CREATE TABLE t (id BIGINT PRIMARY KEY, v TEXT)");
  other.Query("INSERT INTO t SELECT i, 'o' || i FROM generate_series(1, " +
              std::to_string(kRows) + ") AS i");
  pg_test::PgServer otherStandby(pg_test::PgServer::StandbyOf{other});
  for (int i = 0; i < 4; ++i) {
    other.Query("UPDATE t SET v = v WHERE id = 1");
    other.Query("SELECT pg_switch_wal()");
  }
  other.Query("UPDATE t SET v = v WHERE id = 1");
  const std::int64_t otherAt =
      Number(other.Query("SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint"));
  ASSERT_TRUE(Within(seconds(20), [&] {
    return Number(otherStandby.Query(
               "SELECT pg_wal_lsn_diff(pg_last_wal_replay_lsn(), '0/0')::bigint")) >= otherAt;
  })) << otherStandby.Log();
  ASSERT_GT(otherAt,
            Number(primary_.Query("SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint")) +
                (32 << 20));
  // A server in no recovery at all, with the same table.
  pg_test::PgServer plain;
  plain.Query("CREATE TABLE t (id BIGINT PRIMARY KEY, v TEXT)");
  plain.Query("INSERT INTO t SELECT i, 'q' || i FROM generate_series(1, " +
              std::to_string(kRows) + ") AS i");

  const struct {
    const char* name;
    const pg_test::PgServer& host;
  } cases[] = {{"a standby of another cluster", otherStandby}, {"a server in no recovery", plain}};
  const std::string named =
      "read host 1 of USERS_DATABASE_READ_URL is not a standby of this primary";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    std::vector<Outcome> outcomes;
    {
      const auto reads = OpenOn({standby.SocketDir(), c.host.SocketDir()}, seconds(2));
      if (reads) {
        Readers readers(*reads, 4);
        std::this_thread::sleep_for(milliseconds(1500));
        outcomes = readers.Stop();
      }
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(outcomes.empty());

    std::vector<std::string> wrong;
    for (const Outcome& o : outcomes) {
      if (o.error.empty() && o.value != Want(o.id) && wrong.size() < 5) {
        std::string line = "row ";
        line += std::to_string(o.id);
        line += ": ";
        line += o.value;
        wrong.push_back(std::move(line));
      }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{}) << "of " << outcomes.size() << " reads";
    EXPECT_EQ(Failures(outcomes), std::vector<std::string>{});
    const ReadCounts counts = stats_->Counts();
    EXPECT_GT(counts.byStandby, 0u) << "the real standby served none";
    EXPECT_GT(counts.notStandby, 0u);
    int lines = 0;
    for (auto at = log.find(named); at != std::string::npos; at = log.find(named, at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1) << log.substr(0, 2000);
  }
}

}  // namespace
}  // namespace platform::sql::postgres
