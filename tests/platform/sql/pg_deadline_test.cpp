// Calls that share a connection's round trip each keep their own deadline, and a write answered
// "timed out" is never applied afterwards: on a Unix socket, and over a TCP link with delay.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/postgres/pg_driver.h"
#include "tests/pgserver/pg_server.h"
#include "tests/pgserver/tcp_relay.h"

namespace platform::sql::detail {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTimedOut = "database unavailable: timed out";

// A session of the test's own that holds a lock from its first statements until Release.
class Holder {
 public:
  Holder(const std::string& url, const char* take) : conn_(PQconnectdb(url.c_str())) {
    PGresult* r = PQexec(conn_, take);
    ok_ = PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  ~Holder() { PQfinish(conn_); }
  bool Ok() const { return ok_; }
  void Release() { PQclear(PQexec(conn_, "COMMIT")); }

 private:
  PGconn* conn_;
  bool ok_ = false;
};

// The links the driver reaches the server over.
struct Link {
  const char* name;
  milliseconds delay;  // each way; 0: the Unix socket itself
};
void PrintTo(const Link& link, std::ostream* os) { *os << link.name; }
constexpr Link kLinks[] = {{"unix socket", milliseconds(0)}, {"tcp, 2 ms each way", milliseconds(2)}};

class PgDeadlineTest : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    if (!pg_.Available()) GTEST_SKIP() << pg_.Reason();
    url_ = pg_.Url();
    if (GetParam().delay.count() > 0) {
      relay_ = std::make_unique<pg_test::TcpRelay>(pg_.SocketDir() + "/.s.PGSQL.5432",
                                                   GetParam().delay);
      ASSERT_GT(relay_->Port(), 0);
      url_ = "host=127.0.0.1 port=" + std::to_string(relay_->Port()) +
             " user=postgres dbname=postgres";
    }
  }
  std::unique_ptr<Driver> NewDriver(int maxOpen, milliseconds timeout) {
    return std::move(*NewPgDriver(url_, maxOpen, maxOpen, timeout));
  }
  template <class... Args>
  static Result<ExecResult> Exec(Driver& d, std::string_view sql, const Args&... args) {
    const auto a = MakeArgs(args...);
    return d.Exec(sql, a);
  }

  pg_test::PgServer pg_;
  std::unique_ptr<pg_test::TcpRelay> relay_;
  std::string url_;
};

struct Outcome {
  Result<ExecResult> result = std::unexpected(Error::NoRows());
  milliseconds sentAt{}, took{};
};

// The text of create k.
std::string Text(int k) {
  std::string text = "c";
  text += std::to_string(k);
  return text;
}

// Starts `count` calls `every` apart on threads of their own; their outcomes once all are done.
template <class Call>
std::vector<Outcome> Staggered(int count, milliseconds every, Call call) {
  std::vector<Outcome> out(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int k = 0; k < count; ++k) {
    threads.emplace_back([&, k] {
      std::this_thread::sleep_until(start + k * every);
      Outcome& o = out[static_cast<std::size_t>(k)];
      const auto sent = Clock::now();
      o.sentAt = std::chrono::duration_cast<milliseconds>(sent - start);
      o.result = call(k);
      o.took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

// One connection, so the creates queue and go out together behind the first; the table is
// locked past the first deadlines but not the last. Before, the run gave up at its oldest
// member's deadline and failed them all early.
TEST_P(PgDeadlineTest, EachCallInASharedRunIsAnsweredByItsOwnDeadline) {
  constexpr milliseconds kTimeout{2000}, kLocked{2500}, kEvery{100};
  constexpr int kCreates = 16;
  auto d = NewDriver(1, kTimeout);
  ASSERT_TRUE(Exec(*d, "CREATE TABLE t (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                       "s TEXT UNIQUE)"));
  ASSERT_TRUE(Exec(*d, "INSERT INTO t (s) VALUES ($1) RETURNING id", "warm"));
  Holder lock(pg_.Url(), "BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE");
  ASSERT_TRUE(lock.Ok());
  std::thread release([&] {
    std::this_thread::sleep_for(kLocked);
    lock.Release();
  });
  const auto outcomes = Staggered(kCreates, kEvery, [&](int k) {
    return Exec(*d, "INSERT INTO t (s) VALUES ($1) RETURNING id", Text(k));
  });
  release.join();

  int served = 0;
  for (int k = 0; k < kCreates; ++k) {
    const Outcome& o = outcomes[static_cast<std::size_t>(k)];
    SCOPED_TRACE("create " + std::to_string(k) + " sent at " + std::to_string(o.sentAt.count()) +
                 " ms, answered after " + std::to_string(o.took.count()) + " ms");
    const auto stored = pg_.Query("SELECT id FROM t WHERE s = '" + Text(k) + "'");
    if (o.result) {
      ++served;
      EXPECT_EQ(stored, std::vector<std::string>{std::to_string(*o.result->LastInsertId())});
      continue;
    }
    EXPECT_EQ(o.result.error().Text(), kTimedOut);
    EXPECT_GE(o.took, kTimeout) << "answered before its own deadline";
    EXPECT_TRUE(stored.empty()) << "stored though answered " << o.result.error().Text();
    // Its deadline came well after the lock ended: it had to be served.
    EXPECT_LT(o.sentAt + kTimeout, kLocked + milliseconds(700));
  }
  EXPECT_GE(served, 1);
}

// Writes that wait for a locked row are answered "timed out" at their deadline, two connections'
// worth of them queued in pipelines; the lock ends later. None of them may be applied then.
// Before, a cancel stopped only the statement running and those queued behind it ran later.
TEST_P(PgDeadlineTest, AWriteAnsweredTimedOutIsNeverAppliedAfterwards) {
  constexpr milliseconds kTimeout{1000}, kLocked{2500};
  constexpr int kWrites = 9;
  auto d = NewDriver(2, kTimeout);
  ASSERT_TRUE(Exec(*d, "CREATE TABLE h (id INT PRIMARY KEY, hits BIGINT NOT NULL)"));
  ASSERT_TRUE(Exec(*d, "INSERT INTO h VALUES (1, $1)", std::int64_t{0}));
  Holder lock(pg_.Url(), "BEGIN; SELECT * FROM h WHERE id = 1 FOR UPDATE");
  ASSERT_TRUE(lock.Ok());
  // Each write adds its own bit: the sum tells which were applied.
  const auto outcomes = Staggered(kWrites, milliseconds(20), [&](int k) {
    return Exec(*d, "UPDATE h SET hits = hits + $1 WHERE id = $2", std::int64_t{1} << k,
                std::int64_t{1});
  });
  std::this_thread::sleep_for(kLocked - kTimeout);
  lock.Release();
  // Whatever still waited in the server's input has run (or not) by now.
  std::this_thread::sleep_for(milliseconds(1000));

  for (int k = 0; k < kWrites; ++k) {
    const Outcome& o = outcomes[static_cast<std::size_t>(k)];
    SCOPED_TRACE("write " + std::to_string(k));
    ASSERT_FALSE(o.result) << "served while the row was locked";
    EXPECT_EQ(o.result.error().Text(), kTimedOut);
    EXPECT_GE(o.took, kTimeout);
  }
  EXPECT_EQ(pg_.Query("SELECT hits FROM h"), std::vector<std::string>{"0"})
      << "writes answered \"timed out\" were applied after the lock ended";
  // The driver serves again once the row is free.
  ASSERT_TRUE(Exec(*d, "UPDATE h SET hits = hits + $1 WHERE id = $2", std::int64_t{1024},
                   std::int64_t{1}));
  EXPECT_EQ(pg_.Query("SELECT hits FROM h"), std::vector<std::string>{"1024"});
}

INSTANTIATE_TEST_SUITE_P(Links, PgDeadlineTest, ::testing::ValuesIn(kLinks),
                         [](const auto& info) {
                           return std::string(info.param.delay.count() > 0 ? "Tcp" : "Unix");
                         });

}  // namespace
}  // namespace platform::sql::detail
