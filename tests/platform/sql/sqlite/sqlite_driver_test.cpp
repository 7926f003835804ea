#include "platform/sql/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/sqlite/sqlite_driver.h"
#include "tests/platform/sql/temp_dir.h"

namespace platform::sql {

void PrintTo(const Database::Stats& s, std::ostream* os) {
  *os << "{open " << s.open << ", idle " << s.idle << ", inUse " << s.inUse << "}";
}

namespace {

using testing_support::TempDir;

// A connection outside the pool, as another process would hold one.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawConnection() { sqlite3_close(db_); }
  void Run(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << message;
    }
    sqlite3_free(message);
  }

 private:
  sqlite3* db_ = nullptr;
};

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite::Register();
    auto opened = Open("sqlite", path_);
    ASSERT_TRUE(opened.has_value());
    db_.reset(*opened);
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, u TEXT UNIQUE)"));
  }

  TempDir dir_;
  const std::string path_ = dir_.File("test.db");
  std::unique_ptr<Database> db_;
};

TEST(DatabaseOpenTest, OpensNoConnectionAndKnowsOnlyRegisteredDrivers) {
  sqlite::Register();
  TempDir dir;
  auto opened = Open("sqlite", dir.File("lazy.db"));
  ASSERT_TRUE(opened.has_value());
  std::unique_ptr<Database> db(*opened);
  EXPECT_EQ(db->GetStats(), (Database::Stats{0, 0, 0}));
  EXPECT_FALSE(std::filesystem::exists(dir.File("lazy.db")));

  EXPECT_EQ(db->DriverName(), "sqlite");
  // Other drivers are known only once registered; this program registered no other.
  EXPECT_EQ(Open("postgres", "x").error().Text(), "sql: unknown driver \"postgres\"");

  auto other = Open("mysql", "x");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "sql: unknown driver \"mysql\"");
  auto limited = Open("sqlite", dir.File("lazy.db"), PoolLimits{5, 5});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().Text(), "sql: the sqlite driver's pool limits are fixed");
}

TEST(DatabaseOpenTest, FailedOpenReportsTheEngineTextAndLeavesNoConnection) {
  sqlite::Register();
  TempDir dir;
  std::filesystem::create_directory(dir.File("adir.db"));
  std::unique_ptr<Database> db(*Open("sqlite", dir.File("adir.db")));
  auto result = db->Exec("SELECT 1");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "unable to open database file (14)");
  EXPECT_EQ(result.error().Code(), 14);
  EXPECT_EQ(db->GetStats(), (Database::Stats{0, 0, 0}));
}

TEST_F(DatabaseTest, PoolOpensOnDemandAndKeepsTwoIdle) {
  EXPECT_EQ(db_->GetStats(), (Database::Stats{1, 1, 0}));
  {
    std::vector<Rows> open;
    for (int i = 0; i < 3; ++i) {
      auto rows = db_->Query("SELECT 1");
      ASSERT_TRUE(rows.has_value());
      open.push_back(std::move(*rows));
    }
    EXPECT_EQ(db_->GetStats(), (Database::Stats{3, 0, 3}));
    open[0].Close();
    open[0].Close();  // a second close does nothing
    EXPECT_EQ(db_->GetStats(), (Database::Stats{3, 1, 2}));
  }
  // The third connection given back found two idle ones and was closed.
  EXPECT_EQ(db_->GetStats(), (Database::Stats{2, 2, 0}));

  // A prepared statement borrows a connection only while it runs.
  auto stmt = db_->Prepare("SELECT 1");
  ASSERT_TRUE(stmt.has_value());
  EXPECT_EQ(db_->GetStats(), (Database::Stats{2, 2, 0}));
  ASSERT_TRUE(stmt->Exec().has_value());
  EXPECT_EQ(db_->GetStats(), (Database::Stats{2, 2, 0}));
  stmt->Close();

  // A cursor that runs out gives its connection back before it is destroyed.
  auto rows = db_->Query("SELECT 1");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->Next());
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err().has_value());
  EXPECT_EQ(db_->GetStats(), (Database::Stats{2, 2, 0}));
}

TEST_F(DatabaseTest, ArgumentsAndColumnsRoundTripByteForByte) {
  const std::string texts[] = {"", std::string("a\0b", 3), std::string(1, '\0'), "h\xC3\xA9llo",
                               std::string(100000, 'x')};
  const std::int64_t numbers[] = {std::numeric_limits<std::int64_t>::min(), -1, 0,
                                  std::numeric_limits<std::int64_t>::max()};
  auto insert = db_->Prepare("INSERT INTO t (id, s) VALUES (?, ?)");
  ASSERT_TRUE(insert.has_value());
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    const std::string& text = texts[i];
    auto done = insert->Exec(numbers[i], text);
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    EXPECT_EQ(*done->LastInsertId(), numbers[i]);
    EXPECT_EQ(*done->RowsAffected(), 1);
  }
  insert->Close();
  // A view with no data behind it is still a text, never NULL.
  ASSERT_TRUE(db_->Exec("INSERT INTO t (id, s) VALUES (?, ?)", 5, std::string_view()));
  std::string emptyType;
  ASSERT_TRUE(db_->QueryRow("SELECT typeof(s) FROM t WHERE id = 5").Scan(emptyType));
  EXPECT_EQ(emptyType, "text");
  // The last text goes in through a direct execution with a string_view argument.
  ASSERT_TRUE(db_->Exec("UPDATE t SET s = ? WHERE id = ?", std::string_view(texts[4]), numbers[3]));

  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    const std::string& expected = i == 3 ? texts[4] : texts[i];
    std::int64_t id = 1;
    std::string text = "stale", type;
    auto read = db_->QueryRow("SELECT id, s, typeof(s) FROM t WHERE id = ?", numbers[i])
                    .Scan(id, text, type);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(id, numbers[i]);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(type, "text");  // never NULL, not even the empty text
  }
}

TEST_F(DatabaseTest, ColumnConversions) {
  struct Case {
    const char* sql;
    bool intoInteger;
    std::string value;  // expected value, as text for integer destinations
    std::string error;  // expected error text instead
  };
  const Case cases[] = {
      {"SELECT 'abc' AS v", false, "abc", ""},
      {"SELECT -42 AS v", false, "-42", ""},
      {"SELECT x'00ff' AS v", false, std::string("\0\xff", 2), ""},
      {"SELECT 7 AS v", true, "7", ""},
      {"SELECT '-9223372036854775808' AS v", true, "-9223372036854775808", ""},
      {"SELECT NULL AS v", false, "",
       "sql: Scan error on column index 0, name \"v\": converting NULL to string is unsupported"},
      {"SELECT NULL AS v", true, "",
       "sql: Scan error on column index 0, name \"v\": converting NULL to int is unsupported"},
      {"SELECT 1.5 AS v", false, "",
       "sql: Scan error on column index 0, name \"v\": converting REAL to string is unsupported"},
      {"SELECT 1.5 AS v", true, "",
       "sql: Scan error on column index 0, name \"v\": converting REAL to int is unsupported"},
      {"SELECT '12x' AS v", true, "",
       "sql: Scan error on column index 0, name \"v\": converting TEXT \"12x\" to int: invalid syntax"},
      {"SELECT '' AS v", true, "",
       "sql: Scan error on column index 0, name \"v\": converting TEXT \"\" to int: invalid syntax"},
      {"SELECT '9223372036854775808' AS v", true, "",
       "sql: Scan error on column index 0, name \"v\": converting TEXT \"9223372036854775808\" to "
       "int: value out of range"},
      {"SELECT x'01' AS v", true, "",
       "sql: Scan error on column index 0, name \"v\": converting BLOB to int is unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string text;
    std::int64_t number = 0;
    auto read = c.intoInteger ? db_->QueryRow(c.sql).Scan(number) : db_->QueryRow(c.sql).Scan(text);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Text(), c.error);
      EXPECT_EQ(read.error().Code(), 0);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(c.intoInteger ? std::to_string(number) : text, c.value);
  }
  // The failing column is named by its position and name among several.
  std::int64_t id;
  std::string name, email;
  auto read = db_->QueryRow("SELECT 1 AS id, 'n' AS name, NULL AS email").Scan(id, name, email);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(),
            "sql: Scan error on column index 2, name \"email\": converting NULL to string is "
            "unsupported");
  EXPECT_EQ(db_->GetStats().inUse, 0);
}

TEST_F(DatabaseTest, NoRowErrorIsDistinctFromDatabaseErrors) {
  std::string s;
  auto none = db_->QueryRow("SELECT s FROM t WHERE id = ?", 5).Scan(s);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().IsNoRows());
  EXPECT_EQ(none.error().Code(), 0);

  auto missing = db_->QueryRow("SELECT s FROM nope").Scan(s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().IsNoRows());
  EXPECT_EQ(missing.error().Text(), "SQL logic error: no such table: nope (1)");
  EXPECT_EQ(db_->GetStats().inUse, 0);
}

TEST_F(DatabaseTest, EngineErrorsCarryTheirTextAndExtendedCode) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (u) VALUES (?)", "x"));
  auto dup = db_->Exec("INSERT INTO t (u) VALUES (?)", "x");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "constraint failed: UNIQUE constraint failed: t.u (2067)");
  EXPECT_EQ(dup.error().Code(), 2067);

  auto bad = db_->Prepare("SELEC 1");
  ASSERT_TRUE(bad.has_value());
  const auto ran = bad->Exec();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Text(), "SQL logic error: near \"SELEC\": syntax error (1)");
  EXPECT_EQ(db_->GetStats().inUse, 0);
}

TEST_F(DatabaseTest, WrongArgumentCountRunsNothing) {
  auto few = db_->Exec("INSERT INTO t (s, u) VALUES (?, ?)", "a");
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().Text(), "sql: the statement takes 2 arguments, not 1");
  auto many = db_->Exec("INSERT INTO t (s) VALUES (?)", "a", "b");
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().Text(), "sql: the statement takes 1 arguments, not 2");
  auto stmt = db_->Prepare("INSERT INTO t (s) VALUES (?)");
  ASSERT_TRUE(stmt.has_value());
  EXPECT_FALSE(stmt->Exec().has_value());
  stmt->Close();
  EXPECT_EQ(stmt->Exec("a").error().Text(), "sql: statement is closed");

  std::int64_t count = -1;
  ASSERT_TRUE(db_->QueryRow("SELECT count(*) FROM t").Scan(count));
  EXPECT_EQ(count, 0);
}

TEST_F(DatabaseTest, ExecRunsEveryStatementOfTheText) {
  auto done = db_->Exec("INSERT INTO t (id, s) VALUES (10, ?); INSERT INTO t (id, s) VALUES (?, 'b');",
                        "a", 11);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_EQ(*done->LastInsertId(), 11);
  auto updated = db_->Exec("UPDATE t SET s = 'c'");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(*updated->RowsAffected(), 2);
}

TEST_F(DatabaseTest, LockHeldElsewhereFailsAtOnceWithTheBusyText) {
  std::string s;
  ASSERT_FALSE(db_->QueryRow("SELECT s FROM t").Scan(s).has_value());  // warms the pooled connection
  RawConnection other(path_);
  other.Run("BEGIN IMMEDIATE");
  auto stmt = db_->Prepare("INSERT INTO t (s) VALUES (?)");
  ASSERT_TRUE(stmt.has_value());
  for (const auto& result : {db_->Exec("INSERT INTO t (s) VALUES ('x')"), stmt->Exec("y")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "database is locked (5) (SQLITE_BUSY)");
    EXPECT_EQ(result.error().Code(), 5);
  }
  stmt->Close();
  other.Run("COMMIT");

  // A read that meets an exclusive lock fails on its first step: the cursor closes itself and
  // keeps the error.
  other.Run("BEGIN EXCLUSIVE");
  auto rows = db_->Query("SELECT s FROM t");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_FALSE(rows->Next());
  ASSERT_TRUE(rows->Err().has_value());
  EXPECT_EQ(rows->Err()->Text(), "database is locked (5) (SQLITE_BUSY)");
  EXPECT_EQ(db_->GetStats().inUse, 0);
  auto row = db_->QueryRow("SELECT s FROM t").Scan(s);
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().Text(), "database is locked (5) (SQLITE_BUSY)");
  other.Run("ROLLBACK");
}

// The text stored in row i. Appending, rather than "n" + std::to_string(i), keeps GCC 12 from a
// false -Wrestrict warning on the inlined string insert.
std::string RowText(std::int64_t i) {
  std::string s = "n";
  s += std::to_string(i);
  return s;
}

TEST_F(DatabaseTest, ConcurrentUseKeepsThePoolConsistent) {
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(db_->Exec("INSERT INTO t (id, s) VALUES (?, ?)", i, RowText(i)));
  }
  constexpr int kThreads = 8;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::int64_t id = (t * 300 + i) % 50 + 1;
        std::string s;
        auto read = db_->QueryRow("SELECT s FROM t WHERE id = ?", id).Scan(s);
        if (!read || s != RowText(id)) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  const Database::Stats stats = db_->GetStats();
  EXPECT_EQ(stats.inUse, 0);
  EXPECT_LE(stats.idle, detail::SqlitePool::kMaxIdle);
  EXPECT_EQ(stats.open, stats.idle);
}

TEST_F(DatabaseTest, ConcurrentWritesOfOneHandleTakeTurnsInsteadOfFailingEachOther) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto stmt = db_->Prepare("INSERT INTO t (s) VALUES (?)");
        auto done = i % 2 == 0 ? db_->Exec("INSERT INTO t (s) VALUES (?)", "e") : stmt->Exec("p");
        if (!done) errors[t] = done.error().Text();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  std::int64_t count = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT count(*) FROM t").Scan(count));
  EXPECT_EQ(count, kThreads * kEach);
  EXPECT_EQ(db_->GetStats().inUse, 0);
}

TEST_F(DatabaseTest, AReadDuringTheHandlesOwnWriteWaitsAndSeesItsResult) {
  // A write long enough to be caught running; a read that did not wait would see the old count
  // or, during the commit, fail with the busy text.
  constexpr std::int64_t kRows = 300000;
  Result<ExecResult> written = std::unexpected(Error::NoRows());
  std::thread writer([&] {
    written = db_->Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO t (s) SELECT 'row' || i FROM n",
        kRows);
  });
  while (db_->GetStats().inUse == 0) std::this_thread::yield();
  std::int64_t count = -1;
  auto read = db_->QueryRow("SELECT count(*) FROM t").Scan(count);
  writer.join();
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(count, kRows);
}

TEST_F(DatabaseTest, AWriteWaitsForTheHandlesOpenCursorThenSucceeds) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (s) VALUES ('a'), ('b')"));
  auto rows = db_->Query("SELECT s FROM t");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->Next());  // the engine's read lock is held from here
  std::atomic<bool> done = false;
  Result<ExecResult> written = std::unexpected(Error::NoRows());
  std::thread writer([&] {
    written = db_->Exec("INSERT INTO t (s) VALUES ('c')");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  std::string s;
  ASSERT_TRUE(rows->Scan(s));
  EXPECT_EQ(s, "a");
  rows->Close();
  writer.join();
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  std::int64_t count = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT count(*) FROM t").Scan(count));
  EXPECT_EQ(count, 3);
}

// Transactions committed to the file so far: the change counter of its header.
std::uint32_t Commits(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char header[28] = {};
  file.read(reinterpret_cast<char*>(header), sizeof header);
  return std::uint32_t{header[24]} << 24 | std::uint32_t{header[25]} << 16 |
         std::uint32_t{header[26]} << 8 | std::uint32_t{header[27]};
}

TEST_F(DatabaseTest, InsertsWaitingTogetherShareOneCommitAndEachGetsItsOwnAnswer) {
  constexpr std::string_view kInsert = "INSERT INTO t (s, u) VALUES (?, ?)";
  db_->Combine(kInsert,
               "INSERT INTO t (s, u) VALUES (?, ?) ON CONFLICT DO NOTHING RETURNING rowid, s, u",
               Combining::kValuesRowPerCall);
  ASSERT_TRUE(db_->Exec(kInsert, "taken", "a"));
  constexpr std::string_view kTaken = "constraint failed: UNIQUE constraint failed: t.u (2067)";
  constexpr std::string_view kUnknown =
      "sql: the combined insert skipped some calls and converted the values of others; which of "
      "them it stored is unknown";
  // A create: s as a number when `number` is set, else "s" + u; the error it must get, if any.
  struct Create {
    std::string u;
    std::string_view error = "";
    std::optional<std::int64_t> number = std::nullopt;
  };
  struct Round {
    const char* name;
    std::vector<Create> creates;  // the first goes ahead of the others
  };
  const std::vector<Round> rounds{
      {"all values free", {{"b1"}, {"c1"}, {"d1"}, {"e1"}, {"f1"}}},
      // Only the one at fault runs alone; the others keep their one commit.
      {"a taken value among them", {{"b2"}, {"c2"}, {"a", kTaken}, {"e2"}, {"f2"}}},
      // As in serial order: one of the two stores it, the other fails.
      {"one new value twice", {{"b3"}, {"g"}, {"c3"}, {"g"}, {"e3"}}},
      // The engine stores 7 as the text "7": that row matches no call, and with a call skipped
      // it could be either's, so neither runs again.
      {"a converted value beside a taken one",
       {{"b4"}, {"h", kUnknown, 7}, {"a", kUnknown}}},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    const auto& cs = round.creates;
    const std::uint32_t before = Commits(path_);
    // An open cursor holds the writes off until all of them wait.
    auto rows = db_->Query("SELECT s FROM t");
    ASSERT_TRUE(rows.has_value());
    std::vector<Result<ExecResult>> created(cs.size(), std::unexpected(Error::NoRows()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      threads.emplace_back([&, i] {
        created[i] = cs[i].number ? db_->Exec(kInsert, *cs[i].number, cs[i].u)
                                  : db_->Exec(kInsert, "s" + cs[i].u, cs[i].u);
      });
      // The first may be taken alone before the others wait; the others then go together.
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rows->Close();
    for (auto& thread : threads) thread.join();

    std::map<std::string, int> stored;  // successes per value
    for (std::size_t i = 0; i < cs.size(); ++i) {
      SCOPED_TRACE(cs[i].u);
      if (!created[i]) {
        // A value given twice in one batch fails for one of its calls only.
        const bool twice = std::ranges::count(cs, cs[i].u, &Create::u) == 2;
        EXPECT_EQ(created[i].error().Text(), twice ? kTaken : cs[i].error);
        continue;
      }
      EXPECT_EQ(cs[i].error, "");
      ++stored[cs[i].u];
      EXPECT_EQ(*created[i]->RowsAffected(), 1);
      std::string s, u;
      ASSERT_TRUE(db_->QueryRow("SELECT s, u FROM t WHERE id = ?", *created[i]->LastInsertId())
                      .Scan(s, u));
      EXPECT_EQ(s, cs[i].number ? std::to_string(*cs[i].number) : "s" + cs[i].u);
      EXPECT_EQ(u, cs[i].u);
    }
    // Nothing stored twice, nothing lost: each value once, "a" still only the first.
    for (const Create& c : cs) {
      std::int64_t count = 0;
      ASSERT_TRUE(db_->QueryRow("SELECT count(*) FROM t WHERE u = ?", c.u).Scan(count));
      EXPECT_EQ(count, 1) << c.u;
      if (c.u != "a" && c.u != "h") {
        EXPECT_EQ(stored[c.u], 1) << c.u;
      }
    }
    // One commit for the first, one for the others; a create that fails commits nothing.
    EXPECT_LE(Commits(path_) - before, 2u);
  }
  EXPECT_EQ(db_->GetStats().inUse, 0);
}

TEST_F(DatabaseTest, ConcurrentReadsAndWritesOfOneHandleNeverFailEachOther) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (id, s) VALUES (1, 'one')"));
  constexpr int kReaders = 6, kWriters = 2, kWrites = 60;
  std::atomic<bool> stop = false;
  std::vector<std::string> errors(kReaders + kWriters);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (!stop) {
        std::string s;
        auto one = db_->QueryRow("SELECT s FROM t WHERE id = 1").Scan(s);
        if (!one) errors[r] = one.error().Text();
        auto all = db_->Query("SELECT s FROM t");
        if (!all) {
          errors[r] = all.error().Text();
          continue;
        }
        while (all->Next()) {
        }
        if (all->Err()) errors[r] = all->Err()->Text();
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        auto done = db_->Exec("INSERT INTO t (s) VALUES (?)", std::to_string(w));
        if (!done) errors[kReaders + w] = done.error().Text();
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[kReaders + w].join();
  stop = true;
  for (int r = 0; r < kReaders; ++r) threads[r].join();
  for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], "") << "thread " << i;
  std::int64_t count = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT count(*) FROM t").Scan(count));
  EXPECT_EQ(count, 1 + kWriters * kWrites);
}

// Statements are kept prepared on their connection between calls; the tests below run texts the
// connection keeps, one call after another on the same connection.

TEST_F(DatabaseTest, KeptStatementsGiveEachCallItsOwnResults) {
  // More texts than a connection keeps, in turn, so that some are dropped and prepared again.
  constexpr int kTexts = 20, kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < kTexts; ++k) {
      SCOPED_TRACE(k);
      std::string mark = "/";
      mark += std::to_string(k);
      const std::int64_t id = round * kTexts + k + 1;
      const std::string insert = "INSERT INTO t (id, s) VALUES (?, ? || '" + mark + "')";
      auto done = db_->Exec(insert, id, RowText(id));
      ASSERT_TRUE(done.has_value()) << done.error().Text();
      EXPECT_EQ(*done->LastInsertId(), id);
      const std::string read = "SELECT s || '" + mark + "' FROM t WHERE id = ?";
      std::string s;
      ASSERT_TRUE(db_->QueryRow(read, id).Scan(s));
      EXPECT_EQ(s, RowText(id) + mark + mark);
    }
  }
  // A range read, its bounds changing from call to call.
  for (std::int64_t from = 0; from < kRounds * kTexts; from += 7) {
    auto rows = db_->Query("SELECT id FROM t WHERE id > ? AND id <= ? ORDER BY id", from, from + 5);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    std::vector<std::int64_t> ids;
    for (std::int64_t id; rows->Next() && rows->Scan(id);) ids.push_back(id);
    EXPECT_FALSE(rows->Err().has_value());
    const std::int64_t last = std::min<std::int64_t>(from + 5, kRounds * kTexts);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(last - from)) << from;
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], from + 1 + std::int64_t(i));
  }
  EXPECT_EQ(db_->GetStats(), (Database::Stats{1, 1, 0}));
}

TEST_F(DatabaseTest, AFailedCallLeavesItsStatementUsable) {
  constexpr std::string_view kInsert = "INSERT INTO t (s, u) VALUES (?, ?)";
  constexpr std::string_view kRead = "SELECT s FROM t WHERE u = ?";
  ASSERT_TRUE(db_->Exec(kInsert, "one", "a"));
  std::string s;
  EXPECT_EQ(db_->Exec(kInsert, "two", "a").error().Text(),
            "constraint failed: UNIQUE constraint failed: t.u (2067)");
  EXPECT_EQ(db_->Exec(kInsert, "two").error().Text(), "sql: the statement takes 2 arguments, not 1");
  EXPECT_EQ(db_->QueryRow(kRead).Scan(s).error().Text(),
            "sql: the statement takes 1 arguments, not 0");
  {
    RawConnection other(path_);
    other.Run("BEGIN EXCLUSIVE");
    EXPECT_EQ(db_->Exec(kInsert, "two", "b").error().Text(), "database is locked (5) (SQLITE_BUSY)");
    EXPECT_EQ(db_->QueryRow(kRead, "a").Scan(s).error().Text(),
              "database is locked (5) (SQLITE_BUSY)");
    other.Run("ROLLBACK");
  }
  auto done = db_->Exec(kInsert, "two", "b");
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_EQ(*done->LastInsertId(), 2);
  for (const auto& [u, want] : {std::pair{"a", "one"}, std::pair{"b", "two"}}) {
    ASSERT_TRUE(db_->QueryRow(kRead, u).Scan(s));
    EXPECT_EQ(s, want);
  }
}

TEST_F(DatabaseTest, ACursorClosedEarlyHoldsNothingAndItsTextRunsAgain) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (s) VALUES ('a'), ('b'), ('c')"));
  constexpr std::string_view kAll = "SELECT s FROM t ORDER BY id";
  RawConnection other(path_);
  for (int round = 0; round < 2; ++round) {
    auto rows = db_->Query(kAll);
    ASSERT_TRUE(rows.has_value());
    std::string s;
    ASSERT_TRUE(rows->Next() && rows->Scan(s));
    EXPECT_EQ(s, "a");
    rows->Close();
    // Another process writes at once: no read lock was left behind.
    other.Run("INSERT INTO t (s) VALUES ('other')");
    ASSERT_TRUE(db_->QueryRow(kAll).Scan(s));
    other.Run("DELETE FROM t WHERE s = 'other'");
  }
  auto rows = db_->Query(kAll);
  ASSERT_TRUE(rows.has_value());
  std::string all;
  for (std::string s; rows->Next() && rows->Scan(s);) all += s;
  EXPECT_EQ(all, "abc");
}

// A kept statement must fail where a fresh one would: when prepared, in the call itself, once
// the connection knows the table is gone; on its first step while it does not.
TEST_F(DatabaseTest, KeptStatementsFollowSchemaChanges) {
  constexpr std::string_view kRead = "SELECT * FROM t WHERE id = ?";
  constexpr std::string_view kReadS = "SELECT s FROM t WHERE id = ?";
  constexpr std::string_view kInsert = "INSERT INTO t (id, s) VALUES (?, ?)";
  constexpr std::string_view kCount = "SELECT count(*) FROM w";
  const std::string missing = "SQL logic error: no such table: t (1)";
  const auto read = [&](std::string_view sql) -> std::string {
    auto rows = db_->Query(sql, 1);
    if (!rows) return "call: " + rows.error().Text();
    if (rows->Next()) return "row";
    return rows->Err() ? "step: " + rows->Err()->Text() : "no row";
  };
  const auto count = [&] {
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(kCount).Scan(n));
    return n;
  };
  ASSERT_TRUE(db_->Exec("CREATE TABLE w (x)"));
  ASSERT_TRUE(db_->Exec(kInsert, 1, "one"));
  EXPECT_EQ(read(kRead), "row");
  EXPECT_EQ(read(kReadS), "row");
  EXPECT_EQ(count(), 0);
  RawConnection other(path_);

  other.Run("DROP TABLE t");
  // The first call finds it gone on its first step: the connection still held the old schema.
  // It has read the new one since.
  EXPECT_EQ(read(kRead), "step: " + missing);
  EXPECT_EQ(read(kReadS), "call: " + missing);
  EXPECT_EQ(read(kRead), "call: " + missing);
  EXPECT_EQ(db_->Exec(kInsert, 2, "two").error().Text(), missing);

  // Back, with other columns: the same texts run against the new table.
  other.Run("CREATE TABLE t (id INTEGER PRIMARY KEY, extra TEXT DEFAULT 'x', s TEXT)");
  ASSERT_TRUE(db_->Exec(kInsert, 1, "uno"));
  std::int64_t id = 0;
  std::string extra, s;
  auto scanned = db_->QueryRow(kRead, 1).Scan(id, extra, s);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().Text();
  EXPECT_EQ(extra, "x");
  EXPECT_EQ(s, "uno");

  // Another text reads the new schema first.
  other.Run("DROP TABLE t");
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(read(kRead), "call: " + missing);

  // Dropped through the handle itself.
  other.Run("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)");
  EXPECT_EQ(read(kRead), "no row");
  ASSERT_TRUE(db_->Exec("DROP TABLE t"));
  EXPECT_EQ(read(kRead), "call: " + missing);
}

}  // namespace
}  // namespace platform::sql
