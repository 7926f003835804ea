// Start-up of the real binary: the database file, the start line, and the ways start-up fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "http_client.h"
#include "server_process.h"

namespace e2e {
namespace {

// Each test runs the server in a TempDir of its own and checks what it leaves: the text on its two
// streams, its exit status and the file myusers.db. Whatever the server is to find at start-up, be
// it a file, a lock or a taken port, is put in place before Start. Tests of a serving process go
// on through WaitListening; the others go through WaitExit and read the streams after it.
const std::string kSchema =
    "CREATE TABLE users (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tname TEXT,\n\t\temail "
    "TEXT UNIQUE\n\t)";

std::string StoredSchema(const std::string& dbPath) {
  sqlite3* db = nullptr;
  // Read-only, so a missing file is not created here; without a users table the step below gives
  // no row and the result is empty.
  sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  // SQLite keeps the statement's inner whitespace, so a changed tab or line break shows as a
  // difference from kSchema.
  sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'users'", -1, &st, nullptr);
  std::string sql;
  if (sqlite3_step(st) == SQLITE_ROW)
    sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return sql;
}

// One fatal log line: local date and time, then the message.
void ExpectFatalLine(const std::string& err, const std::string& message) {
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The stamp takes 10 characters for the date, a space, 8 for the time and a space, 20 in all;
  // substr(20) would throw on a shorter string.
  ASSERT_GE(err.size(), 20u) << err;
  EXPECT_TRUE(std::regex_match(err.substr(0, 20), line)) << err;
  EXPECT_EQ(err.substr(20), message + "\n");
}

TEST(Startup, CreatesTheDatabaseThenPrintsTheStartLineAndServes) {
  TempDir dir;
  ServerProcess server(dir.Path());
  server.Start();
  ASSERT_TRUE(server.WaitListening()) << server.Stderr();
  EXPECT_EQ(StoredSchema(dir.File("myusers.db")), kSchema);

  const Response r = Do("GET", "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  server.Kill();
  // regex_match must cover the whole output, so one extra line fails the test. The bytes C2 B5 are
  // the micro sign in UTF-8.
  const std::regex expected(
      "Server is running on port 8081\nStarted GET /nope\nCompleted /nope in "
      "[0-9.]+(ns|\xC2\xB5s|ms|s)\n");
  EXPECT_TRUE(std::regex_match(server.Stdout(), expected)) << server.Stdout();
  EXPECT_EQ(server.Stderr(), "");
}

TEST(Startup, KeepsAnExistingFileAndServesItsRows) {
  TempDir dir;
  {
    sqlite3* db = nullptr;
    sqlite3_open(dir.File("myusers.db").c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, email TEXT "
                 "UNIQUE); INSERT INTO users (name, email) VALUES ('Ann', 'ann@x');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Taken after the close, when the setup's handle can no longer change the file.
  const std::string before = ReadFile(dir.File("myusers.db"));
  ServerProcess server(dir.Path());
  server.Start();
  ASSERT_TRUE(server.WaitListening()) << server.Stderr();
  EXPECT_EQ(ReadFile(dir.File("myusers.db")), before);
  EXPECT_EQ(Do("GET", "/users").body, "[{\"id\":1,\"name\":\"Ann\",\"email\":\"ann@x\"}]\n");
}

TEST(Startup, FatalDatabaseFailuresExitWithStatusOneBeforeTheStartLine) {
  const struct {
    const char* name;
    void (*prepare)(const TempDir&);
    std::string message;
  } cases[] = {
      {"directory in the way",
       [](const TempDir& d) { std::filesystem::create_directory(d.File("myusers.db")); },
       "unable to open database file (14)"},
      {"not a database", [](const TempDir& d) { WriteFile(d.File("myusers.db"), std::string(4096, 'x')); },
       "file is not a database (26)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    ServerProcess server(dir.Path());
    server.Start();
    EXPECT_EQ(server.WaitExit(), 1);
    EXPECT_EQ(server.Stdout(), "");
    ExpectFatalLine(server.Stderr(), c.message);
    EXPECT_FALSE(PortOpen(8081));
  }
}

TEST(Startup, AFileLockedByAnotherProcessIsFatalWithoutWaiting) {
  TempDir dir;
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(dir.File("myusers.db").c_str(), &holder), SQLITE_OK);
  // CREATE TABLE commits by itself; the transaction after it stays open, so its exclusive lock is
  // held until the connection closes.
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ServerProcess server(dir.Path());
  server.Start();
  EXPECT_EQ(server.WaitExit(), 1);
  ExpectFatalLine(server.Stderr(), "database is locked (5) (SQLITE_BUSY)");
  EXPECT_EQ(server.Stdout(), "");
  // Closing rolls the transaction back and frees the lock, so it has to wait until the server has
  // exited.
  sqlite3_close(holder);
}

TEST(Startup, PortInUsePrintsTheStartLineThenTheFailureLineAndExitsZero) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8081);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening matters: on Linux two sockets with SO_REUSEADDR may bind the same port while neither
  // listens.
  ASSERT_EQ(::listen(fd, 16), 0);

  TempDir dir;
  ServerProcess server(dir.Path());
  server.Start();
  EXPECT_EQ(server.WaitExit(), 0);
  ::close(fd);
  const std::string out = server.Stdout();
  const std::string start = "Server is running on port 8081\nError Starting Server: ";
  // Fatal on a mismatch, so out.back() below is not reached with an empty string.
  ASSERT_EQ(out.substr(0, start.size()), start) << out;
  EXPECT_NE(out.find(":8081"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  // The table is there although listening failed: the database is set up regardless of the port.
  EXPECT_EQ(StoredSchema(dir.File("myusers.db")), kSchema);
}

}  // namespace
}  // namespace e2e
