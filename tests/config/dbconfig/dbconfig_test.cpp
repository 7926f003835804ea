/*
 * Tests the start-up step that creates the users database by running it in the forked child of a
 * death test, inside a temporary directory, and judging its exit status and stderr. The parent
 * prepares and inspects the database file through sqlite directly, not through the code under
 * test. A further process can hold the file's write lock to provoke the locked case.
 */
#include "config/dbconfig/dbconfig.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/sql/sqlite/sqlite_driver.h"
#include "tests/platform/sql/temp_dir.h"

namespace dbconfig {
namespace {

using testing_support::TempDir;

// Runs the real start-up step inside `dir`, in the forked child of a death test.
void InitializeIn(const std::filesystem::path& dir) {
  // The database is found relative to the working directory. Status 3 keeps a failed chdir apart
  // from the 0 and 1 that the tests expect.
  if (::chdir(dir.c_str()) != 0) ::_exit(3);
  platform::sql::sqlite::Register();
  InitializeDatabase();
  ::_exit(0);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Query(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string out;
  sqlite3_stmt* stmt = nullptr;
  // A statement that does not prepare yields sqlite's message in place of rows, so the failure
  // shows up in the caller's comparison.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Rows are joined by their first column: two rows a and b give "a|b".
      if (!out.empty()) out += "|";
      const auto* text = sqlite3_column_text(stmt, 0);
      out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
  } else {
    out = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

void RunSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Another process that holds the write lock of a database file until destroyed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    // Two pipes tie the processes together: the child writes a byte to `ready` once it holds the
    // lock, and keeps the lock until `release` reaches end of file.
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      sqlite3* db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
          sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        ::_exit(2);
      }
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
      // Blocks until the parent closes its end; exiting then drops the lock.
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    // If the child exits before it has the lock, its end of the pipe closes, the read returns 0
    // and Locked() is false.
    locked_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  // The pipe must be closed before the wait, or the child would never exit and waitpid never
  // return.
  ~LockHolder() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

// Matches only the shape of the timestamp, since the time differs from run to run.
constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(InitializeDatabaseTest, CreatesTheFileWithTheTableAsWritten) {
  TempDir dir;
  // The pattern "^$" demands that a successful start prints nothing to stderr.
  EXPECT_EXIT(InitializeIn(dir.Path()), ::testing::ExitedWithCode(0), "^$");
  const std::string file = dir.File("myusers.db");
  // The engine keeps the statement from the table name on, without the clause and the semicolon.
  EXPECT_EQ(Query(file, "SELECT sql FROM sqlite_master WHERE name = 'users'"),
            "CREATE TABLE users (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tname TEXT,\n"
            "\t\temail TEXT UNIQUE\n\t)");
  // sqlite adds sqlite_sequence itself because of AUTOINCREMENT.
  EXPECT_EQ(Query(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "sqlite_sequence|users");
}

TEST(InitializeDatabaseTest, LeavesAnExistingUsersTableAlone) {
  TempDir dir;
  const std::string file = dir.File("myusers.db");
  // A table made by other software, without the email column.
  RunSql(file, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO users VALUES (7, 'x')");
  const std::string before = ReadFile(file);
  EXPECT_EXIT(InitializeIn(dir.Path()), ::testing::ExitedWithCode(0), "^$");
  // Equal bytes show that the start wrote nothing at all, not merely that the row survived.
  EXPECT_EQ(ReadFile(file), before);
}

TEST(InitializeDatabaseTest, FailureIsOneFatalLineAndExitStatusOne) {
  struct Case {
    const char* name;
    void (*prepare)(const TempDir&);
    const char* text;
  };
  // The texts are regular expressions, hence the escaped brackets around sqlite's result codes.
  const Case cases[] = {
      {"directory in the way",
       [](const TempDir& d) { std::filesystem::create_directory(d.File("myusers.db")); },
       "unable to open database file \\(14\\)"},
      {"not a database",
       [](const TempDir& d) { std::ofstream(d.File("myusers.db")) << "just some text, long enough to fill a header block\n"; },
       "file is not a database \\(26\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    EXPECT_EXIT(InitializeIn(dir.Path()), ::testing::ExitedWithCode(1),
                std::string(kStamp) + c.text + "\n$");
  }
}

TEST(InitializeDatabaseTest, LockHeldByAnotherProcessIsFatalAtOnce) {
  TempDir dir;
  // Declared after `dir`, so the lock is released before the directory goes.
  LockHolder holder(dir.File("myusers.db"));
  ASSERT_TRUE(holder.Locked());
  EXPECT_EXIT(InitializeIn(dir.Path()), ::testing::ExitedWithCode(1),
              std::string(kStamp) + "database is locked \\(5\\) \\(SQLITE_BUSY\\)\n$");
}

TEST(InitializeDatabaseTest, SchemaStatementIsTheExactText) {
  EXPECT_EQ(SchemaStatement,
            "CREATE TABLE IF NOT EXISTS users (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tname "
            "TEXT,\n\t\temail TEXT UNIQUE\n\t);");
}

}  // namespace
}  // namespace dbconfig
