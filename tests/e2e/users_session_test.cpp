// The user API end to end against the real binary in a fresh working directory: users-server
// with its SQLite file, and users-server-pg with a fresh PostgreSQL database. Only the engine's
// error texts differ.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "http_client.h"
#include "server_process.h"
#include "tests/pgserver/pg_server.h"

namespace e2e {
namespace {

// Runs the same HTTP scenarios once per engine, each test with a newly started server and an empty
// store, so the first user gets id 1. Within a test the requests build on each other: later ones
// expect the rows and ids that earlier ones left, so their order matters. ExpectJSON and
// ExpectError compare status, headers and the exact body, and GetParam() picks the expected answer
// where the engines differ.
enum class Engine { kSqlite, kPostgres };

// A variable that is set but empty counts as unset.
std::string PgServerBinary() {
  const char* chosen = std::getenv("USERS_E2E_PG_BINARY");
  return chosen != nullptr && *chosen != '\0' ? chosen : USERS_SERVER_PG_BINARY;
}

class UsersSession : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(dir_.Path());
    if (GetParam() == Engine::kPostgres) {
      pg_ = std::make_unique<pg_test::PgServer>();
      // GTEST_SKIP returns from SetUp, so no server is started and the test body does not run.
      if (!pg_->Available()) GTEST_SKIP() << pg_->Reason();
      // Binary and environment have to be set before Start, which launches the process with them.
      server_->SetBinary(PgServerBinary());
      server_->SetEnv("USERS_DATABASE_URL", pg_->Url());
    }
    server_->Start();
    ASSERT_TRUE(server_->WaitListening()) << server_->Stderr();
  }

  // users_email_key is the name PostgreSQL gives an unnamed UNIQUE constraint on users.email, so
  // naming it in the schema would change this text.
  std::string DuplicateEmailError() const {
    return GetParam() == Engine::kSqlite
               ? "constraint failed: UNIQUE constraint failed: users.email (2067)"
               : "duplicate key value violates unique constraint \"users_email_key\" (23505)";
  }

  // What another program might write: a row with a NULL e-mail.
  void InsertRowWithNullEmail() {
    const std::string sql = "INSERT INTO users (name, email) VALUES ('Nul', NULL)";
    if (GetParam() == Engine::kPostgres) {
      ASSERT_TRUE(pg_->Query(sql).empty());
      return;
    }
    // The path stands in single quotes and the SQL in double quotes, so that the SQL's own single
    // quotes get through the shell. This needs the sqlite3 command-line tool on the PATH.
    const std::string cmd = "sqlite3 '" + dir_.File("myusers.db") + "' \"" + sql + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  static void ExpectJSON(const Response& r, const std::string& body) {
    EXPECT_EQ(r.status, 200);
    // A missing header ends this helper before the null pointer is dereferenced; the calling test
    // carries on with its next request.
    ASSERT_NE(r.Header("Content-Type"), nullptr);
    EXPECT_EQ(*r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, body);
  }

  static void ExpectError(const Response& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status);
    ASSERT_NE(r.Header("Content-Type"), nullptr);
    EXPECT_EQ(*r.Header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_NE(r.Header("X-Content-Type-Options"), nullptr);
    EXPECT_EQ(*r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, message + "\n");
  }

  // Members are destroyed in reverse order: the server is killed first, then the PostgreSQL server
  // goes, and the directory is removed last.
  TempDir dir_;
  std::unique_ptr<pg_test::PgServer> pg_;
  std::unique_ptr<ServerProcess> server_;
};

INSTANTIATE_TEST_SUITE_P(Engines, UsersSession,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& info) {
                           // The returned word becomes the end of the test's name, where
                           // GoogleTest wants distinct alphanumeric names.
                           return info.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

TEST_P(UsersSession, CreateFetchListUpdateDelete) {
  // With no users the list is the JSON value null, not an empty array.
  ExpectJSON(Do("GET", "/users"), "null\n");
  ExpectJSON(Do("POST", "/users", R"({"id":99,"name":"Ann <a&b>","email":"ann@x"})"),
             "{\"id\":1,\"name\":\"Ann \\u003ca\\u0026b\\u003e\",\"email\":\"ann@x\"}\n");
  // Keys match whatever their case, and text after the first JSON value is not an error.
  ExpectJSON(Do("POST", "/users", R"({"NAME":"Bob","Email":"bob@x"} trailing)"),
             "{\"id\":2,\"name\":\"Bob\",\"email\":\"bob@x\"}\n");
  ExpectJSON(Do("GET", "/users/?id=2"), "{\"id\":2,\"name\":\"Bob\",\"email\":\"bob@x\"}\n");
  // Below /users/ the rest of the path does not matter, only the query's id; %2B1 decodes to +1,
  // which is read as 1.
  ExpectJSON(Do("GET", "/users/anything/else?id=%2B1"),
             "{\"id\":1,\"name\":\"Ann \\u003ca\\u0026b\\u003e\",\"email\":\"ann@x\"}\n");
  // Without the slash the path means the whole list, and the id is ignored.
  ExpectJSON(Do("GET", "/users?id=2"),
             "[{\"id\":1,\"name\":\"Ann \\u003ca\\u0026b\\u003e\",\"email\":\"ann@x\"},"
             "{\"id\":2,\"name\":\"Bob\",\"email\":\"bob@x\"}]\n");

  // The body's id is ignored and a missing key empties its column.
  ExpectJSON(Do("PUT", "/users/?id=2", R"({"id":8,"name":"Robert"})"),
             "{\"id\":2,\"name\":\"Robert\",\"email\":\"\"}\n");
  ExpectJSON(Do("GET", "/users/?id=2"), "{\"id\":2,\"name\":\"Robert\",\"email\":\"\"}\n");
  // An id with no row: success that stores nothing.
  ExpectJSON(Do("PUT", "/users/?id=77", R"({"name":"Ghost","email":"g@x"})"),
             "{\"id\":77,\"name\":\"Ghost\",\"email\":\"g@x\"}\n");
  ExpectError(Do("GET", "/users/?id=77"), 404, "User not found");

  const std::string deleted = "{\"message\":\"User deleted successfully\"}\n";
  ASSERT_EQ(deleted.size(), 40u);
  ExpectJSON(Do("DELETE", "/users/?id=2"), deleted);
  // Deleting a user who is already gone gives the same success.
  ExpectJSON(Do("DELETE", "/users/?id=2"), deleted);
  ExpectError(Do("GET", "/users/?id=2"), 404, "User not found");
  // Ids are never reused, even after the highest one was deleted.
  ExpectJSON(Do("POST", "/users", R"({"name":"Cy","email":"cy@x"})"),
             "{\"id\":3,\"name\":\"Cy\",\"email\":\"cy@x\"}\n");
}

TEST_P(UsersSession, FailuresAnswerTheirDocumentedErrors) {
  // This user takes the empty e-mail. The null body below also decodes to empty fields, so it
  // collides with this row and has to come second.
  ExpectJSON(Do("POST", "/users", "{}"), "{\"id\":1,\"name\":\"\",\"email\":\"\"}\n");
  ExpectError(Do("POST", "/users", "null"), 500, DuplicateEmailError());
  ExpectError(Do("POST", "/users", "", true), 400, "EOF");
  ExpectError(Do("POST", "/users", "{"), 400, "unexpected EOF");
  // Both the id and the body are bad; the answer shows that the id is checked first.
  ExpectError(Do("PUT", "/users/?id=x", "{"), 400, "Invalid ID");
  // The id is taken from the query, so the 5 in the path does not count and the id is missing.
  ExpectError(Do("GET", "/users/5"), 400, "Invalid ID");
  // This is 2^63, one more than a signed 64-bit integer holds.
  ExpectError(Do("DELETE", "/users/?id=9223372036854775808"), 400, "Invalid ID");
  ExpectError(Do("PATCH", "/users/?id=1"), 405, "Method Not Allowed");
  ExpectError(Do("POST", "/users/"), 405, "Method Not Allowed");
  ExpectError(Do("GET", "/Users"), 404, "404 page not found");

  const Response head = Do("HEAD", "/users");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.Header("Allow"), nullptr);
  ASSERT_NE(head.Header("Content-Length"), nullptr);
  // The length of the error text a body would have had: 18 characters and a line feed.
  EXPECT_EQ(*head.Header("Content-Length"), "19");

  // The path is cleaned by a redirect that keeps the query.
  const Response moved = Do("GET", "/users/../users?id=3");
  EXPECT_EQ(moved.status, 301);
  ASSERT_NE(moved.Header("Location"), nullptr);
  EXPECT_EQ(*moved.Header("Location"), "/users?id=3");

  // Nothing above stored a second user.
  ExpectJSON(Do("GET", "/users"), "[{\"id\":1,\"name\":\"\",\"email\":\"\"}]\n");
}

TEST_P(UsersSession, ListingSwitchesToChunkedPast2048Bytes) {
  // [{"id":1,"name":"<n>","email":"e"}] plus a line feed is 33 + n bytes.
  ExpectJSON(Do("POST", "/users", "{\"name\":\"" + std::string(2015, 'n') + "\",\"email\":\"e\"}"),
             "{\"id\":1,\"name\":\"" + std::string(2015, 'n') + "\",\"email\":\"e\"}\n");
  // 33 + 2015 = 2048 bytes, the longest listing still sent with a Content-Length.
  Response r = Do("GET", "/users");
  EXPECT_EQ(r.body.size(), 2048u);
  EXPECT_FALSE(r.chunked);
  ASSERT_NE(r.Header("Content-Length"), nullptr);
  EXPECT_EQ(*r.Header("Content-Length"), "2048");

  // One more byte in the name makes the listing 2049 bytes, which also shows that the update was
  // stored.
  Do("PUT", "/users/?id=1", "{\"name\":\"" + std::string(2016, 'n') + "\",\"email\":\"e\"}");
  r = Do("GET", "/users");
  EXPECT_EQ(r.body.size(), 2049u);
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.Header("Content-Length"), nullptr);
}

TEST_P(UsersSession, UnreadableRowAnswers500AndTheServerKeepsServing) {
  ExpectJSON(Do("POST", "/users", R"({"name":"Ann","email":"ann@x"})"),
             "{\"id\":1,\"name\":\"Ann\",\"email\":\"ann@x\"}\n");
  // Another program writes a row this service never would.
  InsertRowWithNullEmail();

  // The column index counts from 0: id, name, email.
  const std::string scanError =
      "sql: Scan error on column index 2, name \"email\": converting NULL to string is unsupported";
  // One unreadable row fails the whole list; the readable one is not sent alone.
  ExpectError(Do("GET", "/users"), 500, scanError);
  // users-server answers any failure of a fetch as not found; users-server-pg only a missing row.
  if (GetParam() == Engine::kPostgres) {
    ExpectError(Do("GET", "/users/?id=2"), 500, scanError);
  } else {
    ExpectError(Do("GET", "/users/?id=2"), 404, "User not found");
  }
  // The bad row has id 2; the row before it can still be fetched.
  ExpectJSON(Do("GET", "/users/?id=1"), "{\"id\":1,\"name\":\"Ann\",\"email\":\"ann@x\"}\n");
  EXPECT_TRUE(server_->Running());
  EXPECT_NE(server_->Stderr().find(scanError + "\n"), std::string::npos) << server_->Stderr();
}

TEST_P(UsersSession, RequestLogShowsMethodAndDecodedPathButNeverTheQuery) {
  Do("GET", "/users/?id=5");
  // An encoded space is logged as a space, but the encoded line feed in the next request stays
  // %0A, since a real one would split the log entry over two lines.
  Do("GET", "/users/a%20b?id=1");
  Do("GET", "/users/%0Aforged?id=1");
  const std::string out = server_->Stdout();
  for (const char* line : {"Started GET /users/\nCompleted /users/ in ",
                           "Started GET /users/a b\nCompleted /users/a b in ",
                           "Started GET /users/%0Aforged\nCompleted /users/%0Aforged in "})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- in ---\n" << out;
  // Each request above had id= in its query and none has it in its path, so finding it would mean
  // a query was logged.
  EXPECT_EQ(out.find("id="), std::string::npos);
}

}  // namespace
}  // namespace e2e
