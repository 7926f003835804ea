// The PostgreSQL driver against a throw-away cluster: texts and errors, the pool's bounds, and
// lost connections.
#include "platform/sql/postgres/pg_driver.h"

#include <gtest/gtest.h>

#include "platform/sql/database.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/postgres/pg_batcher.h"
#include "tests/pgserver/pg_server.h"

namespace platform::sql::detail {
namespace {

// GoogleTest builds a fresh fixture object for each test, so pg_ is a separate server object every
// time. Tests can therefore all create a table t, and can stop or restart the server, without
// disturbing one another.
class PgDriverTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies use pg_ without asking whether
  // a server could be started.
  void SetUp() override {
    if (!pg_.Available()) GTEST_SKIP() << pg_.Reason();
  }
  // The result is opened without a check, so the URL and limits given here must be ones
  // NewPgDriver accepts. Tests of refused URLs call NewPgDriver themselves.
  std::unique_ptr<Driver> NewDriver(int maxOpen = 4, int maxIdle = 4,
                                    std::chrono::milliseconds timeout = {}) {
    return std::move(*NewPgDriver(pg_.Url(), maxOpen, maxIdle, timeout));
  }
  template <class... Args>
  static Result<ExecResult> Exec(Driver& d, std::string_view sql, const Args&... args) {
    // The converted arguments are kept in a named local so that they live until the driver's call
    // has returned. The result goes back unopened, since many tests want the error.
    const auto a = MakeArgs(args...);
    return d.Exec(sql, a);
  }
  // The first column of every row, as text.
  template <class... Args>
  static std::vector<std::string> Column(Driver& d, std::string_view sql, const Args&... args) {
    // Held until the function returns, and so through the reading of the cursor as well as the
    // query itself.
    const auto a = MakeArgs(args...);
    auto cursor = d.Query(sql, a);
    // GoogleTest evaluates the streamed message only when the expectation fails, so error() is not
    // called on a result that holds a cursor. The expectation does not end the function, which is
    // why the failed case still has to return below.
    EXPECT_TRUE(cursor.has_value()) << cursor.error().Text();
    std::vector<std::string> values;
    if (!cursor) return values;
    // The inner stars open the result and the cursor pointer, and the outer one takes the bool
    // that Next reports: true while there is a row to read, false after the last.
    while (*(*cursor)->Next()) {
      std::string v;
      const Dest dest(&v);
      EXPECT_EQ((*cursor)->Read(0, dest), std::nullopt);
      values.push_back(v);
    }
    return values;
  }

  pg_test::PgServer pg_;
};

TEST(PgDriverOpenTest, OpenKnowsPostgresOnceRegisteredAndConnectsOnlyWhenUsed) {
  // This has to run before anything in the process calls Register, because the same name and host
  // are accepted right after it.
  EXPECT_FALSE(Open("postgres", "host=/nonexistent").has_value());
  postgres::Register();
  // The socket directory does not exist, so a connection attempt could not succeed. Open
  // succeeding, with no connection in the stats below, shows that connecting is put off until a
  // statement needs it.
  auto opened = Open("postgres", "host=/nonexistent", PoolLimits{3, 1});
  ASSERT_TRUE(opened.has_value());
  std::unique_ptr<Database> db(*opened);
  EXPECT_EQ(db->DriverName(), "postgres");
  EXPECT_EQ(db->GetStats(), (PoolStats{0, 0, 0}));
}

TEST_F(PgDriverTest, ArgumentsTravelApartFromTheTextAndErrorsCarryTheSqlstate) {
  auto d = NewDriver();
  ASSERT_TRUE(Exec(*d, "CREATE TABLE t (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                       "s TEXT UNIQUE)"));
  // Spliced into the statement, this text would close the literal and drop the table. Sent as $1
  // it is plain data, and the read by id below must return it unchanged.
  const std::string tricky = "it's'); DROP TABLE t; --";
  auto created = Exec(*d, "INSERT INTO t (s) VALUES ($1) RETURNING id", tricky);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(*created->LastInsertId(), 1);
  EXPECT_EQ(*created->RowsAffected(), 1);
  EXPECT_EQ(Column(*d, "SELECT s FROM t WHERE id = $1", std::int64_t{1}),
            std::vector<std::string>{tricky});

  // The statements run while this array is being initialised, in the order written, as the
  // language guarantees for a braced list. By the time the loop starts all four have finished, and
  // it only compares their answers.
  const struct {
    const char* name;
    Result<ExecResult> result;
    std::string text;
  } cases[] = {
      {"unique", Exec(*d, "INSERT INTO t (s) VALUES ($1)", tricky),
       "duplicate key value violates unique constraint \"t_s_key\" (23505)"},
      {"NUL byte", Exec(*d, "INSERT INTO t (s) VALUES ($1)", std::string_view("a\0b", 3)),
       "invalid byte sequence for encoding \"UTF8\": 0x00 (22021)"},
      {"no table", Exec(*d, "DELETE FROM nope WHERE id = $1", std::int64_t{1}),
       "relation \"nope\" does not exist (42P01)"},
      {"syntax", Exec(*d, "SELEC 1"), "syntax error at or near \"SELEC\" (42601)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the test if a statement got through, because the next line may only ask for error()
    // when there is one.
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().Text(), c.text);
  }
  // The failed insert took a number of the sequence; ids are never handed out twice.
  auto next = Exec(*d, "INSERT INTO t (s) VALUES ($1) RETURNING id", "b");
  ASSERT_TRUE(next);
  // The first row has id 1 and the refused duplicate used up another number, so the test asks for
  // a larger id rather than the next one.
  EXPECT_GT(*next->LastInsertId(), 1);

  // No row has id 999. Matching nothing is a success with a count of 0, and the missing RETURNING
  // clause shows up only when the id is asked for, not as a failure of Exec.
  auto updated = Exec(*d, "UPDATE t SET s = $1 WHERE id = $2", "c", std::int64_t{999});
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated->RowsAffected(), 0);
  EXPECT_EQ(updated->LastInsertId().error().Text(),
            "sql: LastInsertId needs a RETURNING clause of one integer column with this driver");
}

TEST_F(PgDriverTest, ReadsNamesColumnsAndRefusesNullIntoText) {
  auto d = NewDriver();
  // One column for each outcome of Read: a number that fits its target, a NULL, and a text that is
  // no number.
  auto cursor = d->Query("SELECT 7::bigint AS n, NULL::text AS e, 'x' AS s", {});
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(*(*cursor)->Next());
  EXPECT_EQ((*cursor)->ColumnCount(), 3);
  // Columns count from 0, so 1 is the second one, e.
  EXPECT_EQ((*cursor)->ColumnName(1), "e");
  std::int64_t n = 0;
  std::string s;
  EXPECT_EQ((*cursor)->Read(0, Dest(&n)), std::nullopt);
  EXPECT_EQ(n, 7);
  // Read returns the complaint as a text and nullopt when it worked. A refused column does not end
  // the cursor: column 2 of the same row is still read after this.
  EXPECT_EQ((*cursor)->Read(1, Dest(&s)), "converting NULL to string is unsupported");
  EXPECT_EQ((*cursor)->Read(2, Dest(&n)), "converting \"x\" to int: invalid syntax");
  EXPECT_FALSE(*(*cursor)->Next());
  // The rows were read whole: the connection is back in the pool already.
  EXPECT_EQ(d->Stats(), (PoolStats{1, 1, 0}));
}

TEST_F(PgDriverTest, NoMoreThanMaxOpenConnectionsAndAtMostMaxIdleKept) {
  // Six threads compete for two connections, and only one of the two may stay open once the work
  // is done.
  auto d = NewDriver(2, 1);
  std::atomic<int> failures = 0, peak = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      // The 50 ms sleep makes the statements overlap, so the pool is pressed to its limit.
      // Failures are counted in an atomic and checked after the join.
      if (!Exec(*d, "SELECT pg_sleep(0.05)")) ++failures;
      int open = d->Stats().open;
      // Raises peak to the largest count seen by any thread. When another thread changed it first,
      // the exchange fails and loads the new value into seen, and the loop compares again: with
      // open 2 and peak 1 it stores 2, and with peak already 2 it stops.
      for (int seen = peak; open > seen && !peak.compare_exchange_weak(seen, open);) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // An upper bound, not an equality: the count is sampled after each statement, so the samples may
  // miss the moment when both connections were open.
  EXPECT_LE(peak, 2);
  // Asks the server as well as the driver's own stats, so a surplus connection dropped from the
  // books but left open would be noticed.
  EXPECT_EQ(pg_.Query("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                      "'users-server-pg'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(d->Stats(), (PoolStats{1, 1, 0}));
}

TEST_F(PgDriverTest, ALostConnectionFailsItsStatementAndIsReplaced) {
  auto d = NewDriver(1, 1);
  // Filled by the other thread, and read only after the join.
  std::optional<Result<ExecResult>> slow;
  std::thread inFlight([&] { slow.emplace(Exec(*d, "SELECT pg_sleep(30)")); });
  // Cut the statement's connection from the server's side.
  std::vector<std::string> killed;
  // The answer is empty until the statement has reached the server, so the kill is tried up to 500
  // times, 10 ms apart, about 5 seconds of pauses. A single "t" means exactly one backend was
  // terminated. The query is compared as a whole, so the killing statement does not match itself.
  for (int i = 0; i < 500 && killed != std::vector<std::string>{"t"}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    killed = pg_.Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = "
                       "'SELECT pg_sleep(30)'");
  }
  inFlight.join();
  ASSERT_FALSE(slow->has_value());
  EXPECT_TRUE(slow->error().IsUnavailable());
  EXPECT_EQ(slow->error().Text(), "database unavailable: server shutting down (57P01)");
  // The broken connection leaves the pool instead of going back to it as idle. With a limit of
  // one, the next statement can run only because its place was freed.
  EXPECT_EQ(d->Stats(), (PoolStats{0, 0, 0}));
  EXPECT_EQ(Column(*d, "SELECT 'again'"), std::vector<std::string>{"again"});
}

TEST_F(PgDriverTest, ARestartedServerIsReconnectedToWithoutFailingAnIdleConnection) {
  auto d = NewDriver();
  // Leaves an idle connection in the pool, which the stop below breaks.
  ASSERT_TRUE(Exec(*d, "SELECT 1"));
  ASSERT_TRUE(pg_.Stop());
  // The answer speaks of connecting, not of a lost connection: the dead idle connection is passed
  // over and the attempt to open a new one is what fails.
  auto down = Exec(*d, "SELECT 1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "database unavailable: cannot connect (08001)");
  ASSERT_TRUE(pg_.Start()) << pg_.Log();
  auto up = Exec(*d, "SELECT 1");
  EXPECT_TRUE(up) << up.error().Text();

  // An idle connection that the server closed is not handed to anyone.
  ASSERT_TRUE(pg_.Stop());
  ASSERT_TRUE(pg_.Start()) << pg_.Log();
  // Unlike the first round, no statement ran while the server was down, so this is the first use
  // of the pool since its idle connection died.
  up = Exec(*d, "SELECT 1");
  EXPECT_TRUE(up) << up.error().Text();
}

// A statement with arguments is parsed once per connection; a server that lost it (DEALLOCATE,
// a restart) gets it prepared again, and the caller never sees "does not exist".
TEST_F(PgDriverTest, StatementsArePreparedOncePerConnectionAndAgainWhenTheServerLostThem) {
  // pg_prepared_statements lists only the statements of the session that asks, so the count means
  // something only if every statement here shares one connection.
  auto d = NewDriver(1, 1);
  const auto prepared = [&] {
    return Column(*d, "SELECT count(*) FROM pg_prepared_statements");  // no arguments: unprepared
  };
  // One text run three times must add one prepared statement, not three. With the concatenation
  // below, that makes the 2 expected from prepared().
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Column(*d, "SELECT $1::bigint + 1", std::int64_t{41}), std::vector<std::string>{"42"});
  }
  EXPECT_EQ(Column(*d, "SELECT $1 || 'b'", "a"), std::vector<std::string>{"ab"});
  EXPECT_EQ(prepared(), std::vector<std::string>{"2"});

  // Goes through the driver's own connection, so the server drops statements that the driver
  // prepared there earlier. Both texts must still give the right answers and then be counted as 2
  // again.
  ASSERT_TRUE(Exec(*d, "DEALLOCATE ALL"));
  EXPECT_EQ(Column(*d, "SELECT $1::bigint + 1", std::int64_t{1}), std::vector<std::string>{"2"});
  EXPECT_EQ(Column(*d, "SELECT $1 || 'b'", "c"), std::vector<std::string>{"cb"});
  EXPECT_EQ(prepared(), std::vector<std::string>{"2"});

  // A text the server refuses is not kept: it fails the same way each time.
  for (int i = 0; i < 2; ++i) {
    // The second round must name the missing table too, not a prepared statement left over from
    // the first.
    auto bad = Exec(*d, "SELECT nope FROM nowhere WHERE x = $1", std::int64_t{1});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "relation \"nowhere\" does not exist (42P01)");
  }

  ASSERT_TRUE(pg_.Stop());
  ASSERT_TRUE(pg_.Start()) << pg_.Log();
  EXPECT_EQ(Column(*d, "SELECT $1::bigint + 1", std::int64_t{6}), std::vector<std::string>{"7"});
  // The restart ended the old session with both its statements. Only one text with arguments has
  // run on the new connection, hence 1.
  EXPECT_EQ(prepared(), std::vector<std::string>{"1"});
}

// Many tasks on one connection: their statements go out together, and each gets its own result;
// one that fails (a duplicate, a missing table) fails alone, and one whose prepared statement the
// server forgot is run again.
TEST_F(PgDriverTest, StatementsQueuedForABusyConnectionRunTogetherEachWithItsOwnResult) {
  auto d = NewDriver(1, 1);
  ASSERT_TRUE(Exec(*d, "CREATE TABLE t (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                       "s TEXT UNIQUE)"));
  // Stored before the threads start, so every later insert of this value is a duplicate, whatever
  // the order of the threads.
  ASSERT_TRUE(Exec(*d, "INSERT INTO t (s) VALUES ($1)", "taken"));
  constexpr int kThreads = 12, kEach = 30;
  // One slot for each thread, sized before they start, so they write without a lock. A slot keeps
  // its thread's first failure, since later ones often follow from it.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto fail = [&](const std::string& what) {
        if (failures[t].empty()) failures[t] = what;
      };
      for (int i = 0; i < kEach; ++i) {
        // The thread and round make the text unique, such as 3-17, so a create can fail only if it
        // was given another call's answer or its statement went wrong.
        const std::string s = std::to_string(t) + "-" + std::to_string(i);
        auto created = Exec(*d, "INSERT INTO t (s) VALUES ($1) RETURNING id", s);
        if (!created) {
          fail("create " + s + ": " + created.error().Text());
          continue;
        }
        const std::int64_t id = *created->LastInsertId();
        // Reading the row back by the returned id shows that the id belongs to this call's text
        // and not to one sent along with it.
        if (Column(*d, "SELECT s FROM t WHERE id = $1", id) != std::vector<std::string>{s}) {
          fail("read back " + s);
        }
        auto dup = Exec(*d, "INSERT INTO t (s) VALUES ($1) RETURNING id", "taken");
        if (dup || dup.error().Text() !=
                       "duplicate key value violates unique constraint \"t_s_key\" (23505)") {
          fail("duplicate: " + (dup ? std::string("stored") : dup.error().Text()));
        }
        // The server forgets the prepared statements while others are queued with theirs.
        if (t == 0 && i % 10 == 5 && !Exec(*d, "DEALLOCATE ALL")) fail("deallocate");
        // Rounds 0, 10 and 20 of each thread, while the DEALLOCATE of thread 0 falls in rounds 5,
        // 15 and 25.
        if (i % 10 == 0) {
          auto bad = Exec(*d, "SELECT x FROM nowhere WHERE x = $1", id);
          if (bad || bad.error().Text() != "relation \"nowhere\" does not exist (42P01)") {
            fail("missing table: " + (bad ? std::string("ran") : bad.error().Text()));
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  // 12 threads with 30 creates each and the row stored at the start make 361. The refused
  // duplicates must have left no rows.
  EXPECT_EQ(Column(*d, "SELECT count(*) FROM t"),
            std::vector<std::string>{std::to_string(kThreads * kEach + 1)});
  EXPECT_EQ(d->Stats(), (PoolStats{1, 1, 0}));
}

// At namespace scope because the observer lambda captures nothing, and atomic so that it may be
// raised from a thread other than the test's.
std::atomic<int> duplicatesReported{0};

// Calls of a combinable statement queued together run as one combined statement, and each still
// gets exactly its own answer: its row or none, its new id, or its own error when one of them
// breaks a constraint (the insert skips that one, which runs again alone; that error is reported
// once, for its call, and the others stay in one statement).
TEST_F(PgDriverTest, QueuedCallsOfACombinableStatementRunAsOneAndEachGetsItsOwnAnswer) {
  auto d = NewDriver(1, 1);
  ASSERT_TRUE(Exec(*d, "CREATE TABLE t (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                       "s TEXT UNIQUE)"));
  constexpr std::string_view kGet = "SELECT id, s FROM t WHERE id = $1";
  constexpr std::string_view kCreate = "INSERT INTO t (s) VALUES ($1) RETURNING id";
  // The array of ids becomes rows, and each is looked up on its own with at most one match. An id
  // without a row is simply missing from the combined answer, and its caller must then see no
  // rows.
  d->Combine(kGet,
             "SELECT u.id, u.s FROM unnest($1::bigint[]) AS k(id) CROSS JOIN LATERAL "
             "(SELECT id, s FROM t WHERE t.id = k.id LIMIT 1) AS u",
             Combining::kRowByKey);
  // RETURNING gives s beside the id because the ids are matched to the calls by value. For x2, y2
  // and a, only x2 and y2 come back, which leaves the call with a unanswered.
  d->Combine(kCreate,
             "INSERT INTO t (s) SELECT * FROM unnest($1::text[]) ON CONFLICT DO NOTHING "
             "RETURNING id, s",
             Combining::kIdByValues);
  const auto a = *Exec(*d, kCreate, "a")->LastInsertId();
  const auto b = *Exec(*d, kCreate, "b")->LastInsertId();
  SetServerErrorObserver([](std::string_view sqlstate) {
    if (sqlstate == "23505") ++duplicatesReported;
  });

  constexpr std::string_view kTaken =
      "duplicate key value violates unique constraint \"t_s_key\" (23505)";
  // The rows a and b just created. The rounds bring the count to 5, 7 and 9.
  int stored = 2;
  struct Round {
    const char* name;
    std::vector<std::string> texts;
    int duplicates;
  };
  for (const Round& round : std::vector<Round>{
           {"no duplicate", {"x1", "y1", "z1"}, 0},
           {"a duplicate among the creates", {"x2", "y2", "a"}, 1},
           // As in serial order: one of the two stores it, the other fails.
           {"one new value twice", {"x3", "w", "w"}, 1},
       }) {
    SCOPED_TRACE(round.name);
    duplicatesReported = 0;
    // The one connection is busy while the others queue, so they go out as one batch.
    std::thread busy([&] { EXPECT_TRUE(Exec(*d, "SELECT pg_sleep($1)", std::int64_t{1})); });
    // Gives the one-second sleep time to take the only connection, and leaves about 800 ms for the
    // eight calls below to queue up behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    struct Get {
      std::int64_t id;
      std::vector<std::string> want;
    };
    // One id is asked for twice and two have no row. With ids 1 and 2, a + b + 1000 is 1003, far
    // above any id this test hands out.
    const std::vector<Get> gets{{a, {"a"}}, {b, {"b"}}, {a, {"a"}}, {a + b + 1000, {}}, {-1, {}}};
    std::vector<std::vector<std::string>> got(gets.size());
    const std::vector<std::string>& texts = round.texts;
    // Each entry starts as an error, so a create whose thread stored no answer counts as failed
    // rather than as a row.
    std::vector<Result<ExecResult>> created(texts.size(), std::unexpected(Error::NoRows()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < gets.size(); ++i) {
      threads.emplace_back([&, i] {
        const auto args = MakeArgs(gets[i].id);
        auto cursor = d->Query(kGet, args);
        // A fatal assertion returns only from this lambda. The thread then ends, got[i] stays
        // empty, and the joins below still happen.
        ASSERT_TRUE(cursor) << cursor.error().Text();
        while (*(*cursor)->Next()) {
          std::string v;
          std::int64_t id = 0;
          EXPECT_EQ((*cursor)->Read(0, Dest(&id)), std::nullopt);
          // Compares the row's id with the one asked for, so a row handed to the wrong call is
          // caught even when the number of rows is right.
          EXPECT_EQ(id, gets[i].id);
          EXPECT_EQ((*cursor)->Read(1, Dest(&v)), std::nullopt);
          got[i].push_back(v);
        }
      });
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      threads.emplace_back([&, i] { created[i] = Exec(*d, kCreate, texts[i]); });
    }
    for (auto& t : threads) t.join();
    busy.join();

    for (std::size_t i = 0; i < gets.size(); ++i) EXPECT_EQ(got[i], gets[i].want) << gets[i].id;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(texts[i]);
      // Either w may be the one that loses, so the failure is accepted wherever it falls. That
      // exactly one of them fails is held by the count of reported duplicates below.
      if (texts[i] == "a" || (texts[i] == "w" && !created[i])) {
        ASSERT_FALSE(created[i]);
        EXPECT_EQ(created[i].error().Text(), kTaken);
        continue;
      }
      ASSERT_TRUE(created[i]) << created[i].error().Text();
      EXPECT_EQ(*created[i]->RowsAffected(), 1);
      ids.push_back(std::to_string(*created[i]->LastInsertId()));
      EXPECT_EQ(Column(*d, "SELECT s FROM t WHERE id = $1", *created[i]->LastInsertId()),
                std::vector<std::string>{texts[i]});
    }
    EXPECT_EQ(duplicatesReported, round.duplicates);
    // Nothing stored but the answered creates, and those went in one statement: their rows share
    // the inserting transaction.
    stored += static_cast<int>(ids.size());
    EXPECT_EQ(Column(*d, "SELECT count(*) FROM t"), std::vector<std::string>{std::to_string(stored)});
    // Builds an array literal such as {5,6}. The list is longer than its opening brace once an id
    // is in it, so the comma is left out before the first.
    std::string list = "{";
    for (const auto& id : ids) list += (list.size() > 1 ? "," : "") + id;
    list += "}";
    // PostgreSQL keeps the inserting transaction of a row in xmin. Creates sent as separate
    // transactions would show more than one distinct value here.
    EXPECT_EQ(Column(*d, "SELECT count(DISTINCT xmin::text) FROM t WHERE id = ANY($1::bigint[])",
                     std::string_view(list)),
              std::vector<std::string>{"1"});
  }
  // The observer is set by a free function and not tied to d, so it would stay in place after the
  // test.
  SetServerErrorObserver(nullptr);
  // The combined forms ran (they were prepared on the one connection).
  EXPECT_EQ(Column(*d, "SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE '%LATERAL%' "
                       "OR statement LIKE '%unnest%'"),
            std::vector<std::string>{"2"});
}

TEST_F(PgDriverTest, ReadsAndWritesEachKeepToAFewConnectionsAndNeitherQueuesBehindTheOther) {
  auto d = NewDriver(8, 8);
  ASSERT_TRUE(Exec(*d, "CREATE TABLE t (s TEXT)"));
  // Counts by the start of the text: the counting query begins with SELECT count and so leaves
  // itself out, and the pg_sleep inside the INSERT is not taken for a read. An answer without rows
  // gives -1, which no expected count equals.
  auto active = [&](std::string_view start) {
    const auto rows = pg_.Query(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '" +
        std::string(start) + "%' AND application_name = 'users-server-pg'");
    return rows.empty() ? -1 : std::stoi(rows[0]);
  };
  // Polls for up to 10 seconds and then returns a fresh count, so a failed expectation shows the
  // number reached and not just a timeout.
  auto waitFor = [&](std::string_view start, int want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (active(start) != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return active(start);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(Exec(*d, "SELECT pg_sleep(1)")); });
  }
  // Fatal, because the writes below prove something only while the reads hold all the connections
  // they are allowed.
  ASSERT_EQ(waitFor("SELECT pg_sleep", PgBatcher::kReadRunners), PgBatcher::kReadRunners);
  // The other reads queue; writes do not queue behind them while the pool has room, and keep to
  // their own few connections.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(
        [&] { EXPECT_TRUE(Exec(*d, "INSERT INTO t (s) SELECT 'w' FROM pg_sleep(1)")); });
  }
  EXPECT_EQ(waitFor("INSERT", PgBatcher::kWriteRunners), PgBatcher::kWriteRunners);
  // The reads must still be at their full number, so the writes found connections of their own
  // without displacing any.
  EXPECT_EQ(active("SELECT pg_sleep"), PgBatcher::kReadRunners);
  for (auto& t : threads) t.join();
  // pg_sleep in the FROM clause yields one row, so each of the four inserts stores exactly one.
  EXPECT_EQ(Column(*d, "SELECT count(*) FROM t"), std::vector<std::string>{"4"});
}

TEST_F(PgDriverTest, AnUnreachableHostIsUnavailableAndNamedOnlyInTheLog) {
  // A host that begins with a slash is a socket directory to libpq. The URL is well formed, so the
  // driver is created and only its first statement fails.
  auto d = std::move(*NewPgDriver("host=/nonexistent-dir user=postgres", 1, 1));
  auto r = Exec(*d, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsUnavailable());
  EXPECT_EQ(r.error().Text(), "database unavailable: cannot connect (08001)");
  EXPECT_EQ(d->Stats(), (PoolStats{0, 0, 0}));
}

TEST(PgDriverUrlTest, AMalformedUrlFailsAtOnceWithoutShowingAnyOfItsValues) {
  // Each entry is malformed in its own way, among them a port that is no number, a bad percent
  // escape, an unclosed bracket or quote, an unknown option and more hosts than addresses. The
  // marker s3cret stands where a message might quote it, once even as an option's name.
  const char* const urls[] = {
      "postgresql://u:s3cret@h:notaport/db",
      "postgresql://u:s3cret%zz@h/db",
      "postgresql://u:s3cret@[::1/db",
      "host=h password=s3cret nonsense=s3cret",
      "host=h password='s3cret",
      "host=h password s3cret",
      "postgresql://u:s3cret@h/db?s3cret=1",
      "host=a,b hostaddr=1.2.3.4 password=s3cret",
      "host=h connect_timeout=s3cret password=s3cret",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    auto d = NewPgDriver(url, 1, 1);
    if (d.has_value()) {
      // Recorded without ending the test, so the remaining URLs are still tried.
      ADD_FAILURE() << "accepted";
      continue;
    }
    const std::string& text = d.error().Text();
    EXPECT_TRUE(text.starts_with("invalid database URL: ")) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // libpq ends its own messages with a newline, which must not reach the caller's text.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace platform::sql::detail
