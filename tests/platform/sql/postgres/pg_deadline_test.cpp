// Calls that share a connection's round trip each keep their own deadline, and a write answered
// "timed out" is never applied afterwards: on a Unix socket, and over a TCP link with delay.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <latch>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/postgres/pg_driver.h"
#include "tests/pgserver/pg_server.h"
#include "tests/pgserver/tcp_relay.h"

namespace platform::sql::detail {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::string_view kTimedOut = "database unavailable: timed out";

// A session of the test's own that holds a lock from its first statements until Release.
class Holder {
 public:
  Holder(const std::string& url, const char* take) : conn_(PQconnectdb(url.c_str())) {
    Take(take);
  }
  ~Holder() { PQfinish(conn_); }
  // Takes a lock again after Release, on the same session.
  bool Take(const std::string& take) {
    PGresult* r = PQexec(conn_, take.c_str());
    ok_ = PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok_;
  }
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

// The users table and the repository's statements (user_repository.cpp) with its combined insert,
// so that creates queued together go out as one insert, one call of the run, as in the service.
constexpr std::string_view kCreate = "INSERT INTO users (name, email) VALUES ($1, $2) RETURNING id";
constexpr std::string_view kCreateMany =
    "INSERT INTO users (name, email) SELECT * FROM unnest($1::text[], $2::text[]) "
    "ON CONFLICT DO NOTHING RETURNING id, name, email";
constexpr std::string_view kUpdate = "UPDATE users SET name = $1, email = $2 WHERE id = $3";

struct Write {
  std::int64_t id;  // the row an update writes; 0: a create
  std::string name, email;
};
enum class Expect { kServed, kTimedOut, kRefused };

class PgWriteDeadlineTest : public PgDeadlineTest {
 protected:
  // A fresh users table of `rows` rows (id k: "u<k>@example.com").
  void UsersTable(int rows) {
    pg_.Query("SET client_min_messages = warning; DROP TABLE IF EXISTS users");
    EXPECT_EQ(pg_.Query("CREATE TABLE users (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                        "name TEXT, email TEXT UNIQUE)"),
              std::vector<std::string>{});
    pg_.Query("INSERT INTO users (name, email) SELECT 'before', 'u' || n || '@example.com' FROM "
              "generate_series(1, " + std::to_string(rows) + ") AS n");
  }
  // UsersTable, and a driver of one connection that runs the service's statements.
  std::unique_ptr<Driver> UsersDriver(milliseconds timeout, int rows) {
    UsersTable(rows);
    auto d = NewDriver(1, timeout);
    d->Combine(kCreate, kCreateMany, Combining::kIdByValues);
    // Its connection is open and knows the server's clock before the timing starts.
    EXPECT_TRUE(Exec(*d, kUpdate, "before", "u1@example.com", std::int64_t{1}));
    return d;
  }
  static Result<ExecResult> Do(Driver& d, const Write& w) {
    return w.id != 0 ? Exec(d, kUpdate, w.name, w.email, w.id) : Exec(d, kCreate, w.name, w.email);
  }
  // Whether the write is in the table, made by this write and no other.
  bool Stored(const Write& w) {
    return pg_.Query("SELECT name FROM users WHERE email = '" + w.email + "'") ==
           std::vector<std::string>{w.name};
  }
  // What a sweep of lone writes (SweepLocks) was answered, and how many answers were false.
  struct Sweep {
    int served = 0, timedOut = 0, offending = 0;
    std::string offenders;  // one line each: when the lock ended, the answer, whether made
  };
  // Writes of rows 1..offsets.size(), on kLanes drivers of one connection each, so that no two
  // share a run: write k waits for a lock on its row that another session ends offsets[k] from
  // the write's deadline. `ready` runs once every lane's connection is open and knows the
  // server's clock. An answer is false when "timed out" for a write made, or success for one not
  // made; other answers promise nothing.
  template <class Ready>
  Sweep SweepLocks(const std::vector<microseconds>& offsets, Ready ready) {
    constexpr milliseconds kTimeout{400};
    constexpr int kLanes = 12;
    const int writes = static_cast<int>(offsets.size());
    UsersTable(writes);
    const auto row = [](int k) -> Write {
      std::string email = "u";
      email.append(std::to_string(k + 1)).append("@example.com");
      return {k + 1, "after", email};
    };
    std::vector<Result<ExecResult>> results(static_cast<std::size_t>(writes),
                                            std::unexpected(Error::NoRows()));
    std::latch open(kLanes), go(1);
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
      lanes.emplace_back([&, lane] {
        auto d = NewDriver(1, kTimeout);
        Holder lock(pg_.Url(), "SELECT 1");
        // Lanes connect one after another, and try again: on a busy machine connecting may take
        // longer than a deadline.
        std::this_thread::sleep_for(lane * milliseconds(20));
        bool opened = false;
        for (int tries = 0; tries < 10 && !opened; ++tries) {
          opened = Exec(*d, kUpdate, "none", "none", std::int64_t{0}).has_value();
        }
        open.count_down();
        go.wait();
        if (!opened || !lock.Ok()) {
          ADD_FAILURE() << "lane " << lane << " could not start";
          return;
        }
        // Lanes start apart, so that few locks end together.
        std::this_thread::sleep_for(lane * kTimeout / kLanes);
        for (int k = lane; k < writes; k += kLanes) {
          const Write w = row(k);
          if (!lock.Take("BEGIN; SELECT * FROM users WHERE id = " + std::to_string(w.id) +
                         " FOR UPDATE")) {
            continue;
          }
          const auto start = Clock::now();
          std::thread release([&] {
            std::this_thread::sleep_until(start + kTimeout + offsets[static_cast<std::size_t>(k)]);
            lock.Release();
          });
          results[static_cast<std::size_t>(k)] = Do(*d, w);
          release.join();
        }
      });
    }
    open.wait();
    ready();
    go.count_down();
    for (auto& t : lanes) t.join();
    // Whatever was still to run has run by now.
    std::this_thread::sleep_for(milliseconds(300));
    std::vector<bool> made(static_cast<std::size_t>(writes));
    for (const std::string& id : pg_.Query("SELECT id FROM users WHERE name = 'after'")) {
      made[static_cast<std::size_t>(std::stoi(id) - 1)] = true;
    }

    Sweep sweep;
    std::ostringstream offenders;
    for (int k = 0; k < writes; ++k) {
      const auto& result = results[static_cast<std::size_t>(k)];
      const bool timedOut = !result && result.error().Text() == kTimedOut;
      sweep.served += result ? 1 : 0;
      sweep.timedOut += timedOut ? 1 : 0;
      if (!(result || timedOut) || result.has_value() == made[static_cast<std::size_t>(k)]) {
        continue;
      }
      ++sweep.offending;
      offenders << "\n  lock ended " << std::showpos << std::fixed << std::setprecision(2)
                << offsets[static_cast<std::size_t>(k)].count() / 1000.0 << std::noshowpos
                << " ms from the deadline: " << (result ? "served" : "timed out")
                << (made[static_cast<std::size_t>(k)] ? ", made" : ", not made");
    }
    sweep.offenders = offenders.str();
    std::printf("%d writes: %d served, %d timed out, %d otherwise; %d answers false\n", writes,
                sweep.served, sweep.timedOut, writes - sweep.served - sweep.timedOut,
                sweep.offending);
    return sweep;
  }
  // Checks the outcome of `w` and whether it was made against `expect`.
  void Check(const Write& w, const Outcome& o, Expect expect, milliseconds timeout) {
    SCOPED_TRACE(w.email + " sent at " + std::to_string(o.sentAt.count()) +
                 " ms, answered after " + std::to_string(o.took.count()) + " ms");
    const bool stored = Stored(w);
    const std::string answer = o.result ? "served" : o.result.error().Text();
    switch (expect) {
      case Expect::kServed:
        EXPECT_EQ(answer, "served");
        EXPECT_TRUE(stored);
        break;
      case Expect::kTimedOut:
        EXPECT_EQ(answer, kTimedOut);
        EXPECT_GE(o.took, timeout) << "answered before its deadline";
        EXPECT_FALSE(stored) << "made though answered " << answer;
        break;
      case Expect::kRefused:
        EXPECT_TRUE(!o.result && !o.result.error().IsUnavailable()) << answer;
        EXPECT_FALSE(stored);
        break;
    }
  }
};

// One connection, kept busy by a write on a locked row so that the writes after it queue and go
// out in one run, in their order; the last waits for a lock held past its deadline. The run reads
// its results one by one: a write whose commit came back is answered then, not at its deadline.
TEST_P(PgWriteDeadlineTest, AWriteThatCommittedEarlyInASharedRunIsServed) {
  constexpr milliseconds kTimeout{1000}, kBusy{400}, kEvery{50}, kHeld{1800};
  constexpr const char* kLockRow3 = "BEGIN; SELECT * FROM users WHERE id = 3 FOR UPDATE";
  struct Case {
    const char* name;
    const char* hold;  // taken by another session until kHeld
    std::vector<std::pair<Write, Expect>> queued;
  };
  const Case cases[] = {
      {"an update, then an update of a locked row",
       kLockRow3,
       {{{2, "a", "a@example.com"}, Expect::kServed},
        {{3, "b", "b@example.com"}, Expect::kTimedOut}}},
      {"two creates (one insert), then an update of a locked row",
       kLockRow3,
       {{{0, "a1", "a1@example.com"}, Expect::kServed},
        {{0, "a2", "a2@example.com"}, Expect::kServed},
        {{3, "b", "b@example.com"}, Expect::kTimedOut}}},
      // The NUL fails the combined insert as a statement (22021): the creates run again alone.
      {"creates run again alone: a refused one, a fresh one, one whose e-mail is being inserted",
       "BEGIN; INSERT INTO users (name, email) VALUES ('other', 'taken@example.com')",
       {{{0, std::string("n\0l", 3), "nul@example.com"}, Expect::kRefused},
        {{0, "fresh", "fresh@example.com"}, Expect::kServed},
        {{0, "contested", "taken@example.com"}, Expect::kTimedOut}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = UsersDriver(kTimeout, 3);
    const Write busy{1, "busy", "busy@example.com"};
    Holder busyLock(pg_.Url(), "BEGIN; SELECT * FROM users WHERE id = 1 FOR UPDATE");
    Holder other(pg_.Url(), c.hold);
    ASSERT_TRUE(busyLock.Ok() && other.Ok());
    std::thread release([&] {
      const auto start = Clock::now();
      std::this_thread::sleep_until(start + kBusy);
      busyLock.Release();
      std::this_thread::sleep_until(start + kHeld);
      other.Release();
    });
    const int n = static_cast<int>(c.queued.size());
    const auto outcomes = Staggered(1 + n, kEvery, [&](int k) {
      return Do(*d, k == 0 ? busy : c.queued[static_cast<std::size_t>(k - 1)].first);
    });
    release.join();
    // Whatever was still to run has run by now.
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_TRUE(outcomes[0].result) << "the first write, which keeps the connection busy";
    for (int k = 1; k <= n; ++k) {
      const auto& [write, expect] = c.queued[static_cast<std::size_t>(k - 1)];
      Check(write, outcomes[static_cast<std::size_t>(k)], expect, kTimeout);
    }
  }
}

// Fresh creates queued with one whose e-mail another session has inserted and not committed: they
// share one insert, and it must not hold them for the contested one, which waits for that
// session up to its own deadline. The other session ends well after that deadline.
TEST_P(PgWriteDeadlineTest, AContestedCreateHoldsUpOnlyItself) {
  constexpr milliseconds kTimeout{1000}, kBusy{300}, kEvery{30}, kHeld{2500};
  constexpr int kFresh = 5, kContested = 3;  // the contested one among the fresh ones
  auto d = UsersDriver(kTimeout, 1);
  Holder busyLock(pg_.Url(), "BEGIN; SELECT * FROM users WHERE id = 1 FOR UPDATE");
  Holder other(pg_.Url(),
               "BEGIN; INSERT INTO users (name, email) VALUES ('other', 'taken@example.com')");
  ASSERT_TRUE(busyLock.Ok() && other.Ok());
  std::thread release([&] {
    const auto start = Clock::now();
    std::this_thread::sleep_until(start + kBusy);
    busyLock.Release();
    std::this_thread::sleep_until(start + kHeld);
    other.Release();
  });
  // Call 0 keeps the one connection busy until kBusy; the creates queue behind it.
  const auto write = [](int k) -> Write {
    if (k == 0) return {1, "busy", "busy@example.com"};
    if (k == kContested) return {0, "contested", "taken@example.com"};
    return {0, "fresh" + std::to_string(k), "fresh" + std::to_string(k) + "@example.com"};
  };
  const auto outcomes =
      Staggered(1 + kFresh + 1, kEvery, [&](int k) { return Do(*d, write(k)); });
  release.join();
  std::this_thread::sleep_for(milliseconds(200));

  ASSERT_TRUE(outcomes[0].result) << "the first write, which keeps the connection busy";
  // The run could start once the first write was answered.
  const milliseconds free = outcomes[0].sentAt + outcomes[0].took;
  for (int k = 1; k <= kFresh + 1; ++k) {
    const Outcome& o = outcomes[static_cast<std::size_t>(k)];
    if (k == kContested) {
      Check(write(k), o, Expect::kTimedOut, kTimeout);
      continue;
    }
    Check(write(k), o, Expect::kServed, kTimeout);
    // As soon as a lone create, give or take a busy machine: not after the contested one.
    EXPECT_LT(o.sentAt + o.took - free, kTimeout / 3)
        << write(k).email << " answered " << (o.sentAt + o.took).count()
        << " ms after the start, the connection free at " << free.count() << " ms";
  }
}

// Lone writes, each waiting for a row lock that another session ends close to the write's
// deadline, before or after it. Whatever the moment, a write answered "timed out" was not made
// and a write served was made: the server stops a write early enough for its answer to be back
// by the deadline, and a missing answer proves nothing.
TEST_P(PgWriteDeadlineTest, AWriteAnsweredTimedOutWasNotMadeWhenItsLockEndsAtItsDeadline) {
  // Every 0.5 ms from 60 ms before the deadline to 20 ms after, and every 100 µs from 20 ms to
  // 5 ms before it, where the server stops a write early enough for its answer to come back (the
  // round trip, its spread and a little more: ~5-15 ms here on a busy machine).
  std::vector<microseconds> offsets;
  for (microseconds at{-60000}; at <= microseconds{20000}; at += microseconds{500}) {
    offsets.push_back(at);
  }
  for (microseconds at{-20000}; at < microseconds{-5000}; at += microseconds{100}) {
    offsets.push_back(at);
  }
  const Sweep sweep = SweepLocks(offsets, [] {});
  EXPECT_EQ(sweep.offending, 0)
      << "writes answered \"timed out\" though made, or served though not:" << sweep.offenders;
  // The sweep met both outcomes.
  EXPECT_GT(sweep.served, 0);
  EXPECT_GT(sweep.timedOut, 0);
}

// The same over a link that got slower after the connections were made and learnt the server's
// clock: an answer takes longer to come back than it did then.
TEST_P(PgWriteDeadlineTest, AWriteAnsweredTimedOutWasNotMadeOverALinkThatGotSlower) {
  if (!relay_) GTEST_SKIP() << "a link with delay only";
  std::vector<microseconds> offsets;
  for (microseconds at{-120000}; at <= microseconds{5000}; at += microseconds{500}) {
    offsets.push_back(at);
  }
  const Sweep sweep = SweepLocks(offsets, [&] { relay_->SetDelay(GetParam().delay * 10); });
  EXPECT_EQ(sweep.offending, 0)
      << "writes answered \"timed out\" though made, or served though not:" << sweep.offenders;
  EXPECT_GT(sweep.served, 0);
  EXPECT_GT(sweep.timedOut, 0);
}

const auto kLinkName = [](const auto& info) {
  return std::string(info.param.delay.count() > 0 ? "Tcp" : "Unix");
};
INSTANTIATE_TEST_SUITE_P(Links, PgDeadlineTest, ::testing::ValuesIn(kLinks), kLinkName);
INSTANTIATE_TEST_SUITE_P(Links, PgWriteDeadlineTest, ::testing::ValuesIn(kLinks), kLinkName);

}  // namespace
}  // namespace platform::sql::detail
