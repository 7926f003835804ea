// The handlers over a real repository in a temporary database file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/controller/user_controller/user_controller.h"
#include "internal/repository/user_repository/user_repository.h"
#include "internal/service/user_service/user_service.h"
#include "platform/http/recorder.h"
#include "platform/io/reader.h"
#include "platform/sql/database.h"
#include "platform/sql/sqlite/sqlite_driver.h"

namespace {

using platform::http::Request;
using platform::http::ReplyRecorder;
using user_controller::UserController;

// The UNIQUE on email is what the failure tests trip over. Both text columns accept NULL, which
// lets the streaming test plant a row that cannot be read back.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS users (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tname "
    "TEXT,\n\t\temail TEXT UNIQUE\n\t);";

// Builds the whole stack afresh for each test, so ids start at 1 and the literal ids in the
// expected replies hold.
class UserControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the name has to be a mutable string and is copied
    // to dir_ only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "users-ctl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Has to come before Open, which looks the driver up by name. It runs again for each test in
    // the process, so registering must bear repetition.
    platform::sql::sqlite::Register();
    auto db = platform::sql::Open("sqlite", dir_ + "/myusers.db");
    ASSERT_TRUE(db.has_value());
    db_ = *db;
    ASSERT_TRUE(db_->Exec(kSchema).has_value());
    // Each layer is handed a plain pointer to the one below, so they are built from the bottom up
    // and the lower ones must outlive the calls.
    repo_ = user_repository::NewUserRepository(db_);
    service_ = user_service::NewUserService(repo_.get());
    controller_ = user_controller::NewUserController(service_.get());
  }
  // The database goes first, so its file is no longer in use when the directory is removed. The
  // repository is still alive then but must not be used again.
  void TearDown() override {
    delete db_;
    std::filesystem::remove_all(dir_);
  }

  using Handler = void (UserController::*)(platform::http::ResponseWriter&, Request&) const;

  // Runs a handler directly, with no routing and no server. The reader lives on this stack frame,
  // so the handler has to be done with the body when it returns; the recorder keeps the reply.
  ReplyRecorder Call(Handler handler, std::string query, std::string_view body = "") {
    platform::io::StringReader reader(body);
    Request r;
    r.RawQuery = std::move(query);
    r.Body = &reader;
    ReplyRecorder w;
    (controller_.get()->*handler)(w, r);
    return w;
  }

  // The expected content type follows from the status: 200 means JSON, anything else plain text.
  // The ASSERT returns from this helper only, so the calling test goes on.
  static void ExpectReply(const ReplyRecorder& w, int status, std::string_view body) {
    EXPECT_EQ(w.Status(), status);
    EXPECT_EQ(w.Body(), body);
    EXPECT_EQ(w.Writes(), 1);  // one reply, handed over in one write
    const std::string* type = w.ReplyHeader().Get("Content-Type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }

  std::string dir_;
  // Owned here despite the plain pointer: TearDown deletes it, and null covers a SetUp that
  // stopped early.
  platform::sql::Database* db_ = nullptr;
  // Declared in the order they depend on each other, so destruction runs from controller to
  // service to repository.
  std::unique_ptr<user_repository::UserRepository> repo_;
  std::unique_ptr<user_service::UserService> service_;
  std::unique_ptr<UserController> controller_;
};

// The calls build on one another and cannot be reordered. An empty table lists as null, the id 99
// in the body gives way to the assigned 1, and the update takes its id from the query, not the 5
// in the body. Its missing email is stored as empty rather than kept. Listing ignores the query,
// and deleting the same row twice succeeds both times.
TEST_F(UserControllerTest, SuccessReplies) {
  ExpectReply(Call(&UserController::GetAllUsers, ""), 200, "null\n");
  ExpectReply(Call(&UserController::CreateUser, "", R"({"id":99,"name":"A","email":"a@x"})"), 200,
              "{\"id\":1,\"name\":\"A\",\"email\":\"a@x\"}\n");
  ExpectReply(Call(&UserController::GetUser, "id=1"), 200,
              "{\"id\":1,\"name\":\"A\",\"email\":\"a@x\"}\n");
  ExpectReply(Call(&UserController::UpdateUser, "id=1", R"({"id":5,"name":"B"})"), 200,
              "{\"id\":1,\"name\":\"B\",\"email\":\"\"}\n");
  ExpectReply(Call(&UserController::GetAllUsers, "id=7"), 200,
              "[{\"id\":1,\"name\":\"B\",\"email\":\"\"}]\n");
  ExpectReply(Call(&UserController::DeleteUser, "id=1"), 200,
              "{\"message\":\"User deleted successfully\"}\n");
  ExpectReply(Call(&UserController::DeleteUser, "id=1"), 200,
              "{\"message\":\"User deleted successfully\"}\n");
}

TEST_F(UserControllerTest, FailuresComeInTheirOrder) {
  // A null body counts as a user with no members set. The row it stores holds the empty email,
  // which the later "{}" create and update then clash with.
  ExpectReply(Call(&UserController::CreateUser, "", "null"), 200,
              "{\"id\":1,\"name\":\"\",\"email\":\"\"}\n");
  const std::string unique = "constraint failed: UNIQUE constraint failed: users.email (2067)\n";
  const struct {
    Handler handler;
    const char* query;
    const char* body;
    int status;
    std::string reply;
  } cases[] = {
      {&UserController::CreateUser, "", "", 400, "EOF\n"},
      {&UserController::CreateUser, "", " {\"name\":", 400, "unexpected EOF\n"},
      {&UserController::CreateUser, "", "{}", 500, unique},
      {&UserController::GetUser, "id=abc", "", 400, "Invalid ID\n"},
      {&UserController::GetUser, "id=2", "", 404, "User not found\n"},
      {&UserController::UpdateUser, "id=x", "{", 400, "Invalid ID\n"},
      {&UserController::UpdateUser, "id=1", "{", 400, "unexpected EOF\n"},
      {&UserController::DeleteUser, "", "", 400, "Invalid ID\n"},
  };
  // The update cases pin the order of checks: "id=x" with the broken body "{" answers "Invalid
  // ID", so the id is judged before the body is read; with "id=1" the same body gives the decoding
  // error.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.body);
    ExpectReply(Call(c.handler, c.query, c.body), c.status, c.reply);
  }
  // The new row gets id 2, so the refused creates before it used up no id.
  ExpectReply(Call(&UserController::CreateUser, "", R"({"name":"B","email":"b@x"})"), 200,
              "{\"id\":2,\"name\":\"B\",\"email\":\"b@x\"}\n");
  // An empty object means an empty email, which row 1 already holds, so the update fails on the
  // constraint.
  ExpectReply(Call(&UserController::UpdateUser, "id=2", "{}"), 500, unique);
}

TEST_F(UserControllerTest, DatabaseFailuresAre500ExceptForFetchingOne) {
  // With the table gone the engine refuses each statement. NotFoundOnlyForNoRow is left as
  // constructed, and in that setting a fetch reports such an error as 404.
  ASSERT_TRUE(db_->Exec("DROP TABLE users").has_value());
  const std::string missing = "SQL logic error: no such table: users (1)\n";
  ExpectReply(Call(&UserController::GetAllUsers, ""), 500, missing);
  ExpectReply(Call(&UserController::CreateUser, "", "{}"), 500, missing);
  ExpectReply(Call(&UserController::UpdateUser, "id=1", "{}"), 500, missing);
  ExpectReply(Call(&UserController::DeleteUser, "id=1"), 500, missing);
  ExpectReply(Call(&UserController::GetUser, "id=1"), 404, "User not found\n");
}

// A list read page by page gives the bytes of the whole list at once, whatever the number of
// pages; a failure before anything was written answers 500, one after that cuts the reply.
TEST_F(UserControllerTest, StreamedListsMatchWholeLists) {
  // Reads in pages of two rows for one call, then sets the size back to 0 so that the next plain
  // Call reads the list whole again.
  const auto streamed = [&] {
    controller_->ListPageSize = 2;
    ReplyRecorder w = Call(&UserController::GetAllUsers, "");
    controller_->ListPageSize = 0;
    return w;
  };
  // Each round after the first adds one row, so the table holds exactly `rows` rows with ids 1 to
  // `rows`. Round 0 covers the empty list.
  for (int rows = 0; rows <= 5; ++rows) {
    SCOPED_TRACE(rows);
    if (rows > 0) {
      std::string email = std::to_string(rows);
      email.append("@x");
      // The angle brackets in the name are characters the JSON writer escapes, so both ways of
      // listing have to escape alike.
      ASSERT_TRUE(db_->Exec("INSERT INTO users (name, email) VALUES ('<n>', ?)", email));
    }
    const ReplyRecorder whole = Call(&UserController::GetAllUsers, "");
    const ReplyRecorder pages = streamed();
    EXPECT_EQ(pages.Status(), 200);
    EXPECT_EQ(pages.Body(), whole.Body());
    // With pages of 2, 5 rows give 5 / 2 + 1 = 3 writes. 4 rows give 3 as well: after two full
    // pages one more write is needed to end the list.
    EXPECT_EQ(pages.Writes(), rows / 2 + 1);
    EXPECT_FALSE(pages.Abandoned());
    ASSERT_NE(pages.ReplyHeader().Get("Content-Type"), nullptr);
    EXPECT_EQ(*pages.ReplyHeader().Get("Content-Type"), "application/json");
  }

  const std::string unreadable =
      "sql: Scan error on column index 1, name \"name\": converting NULL to string is "
      "unsupported\n";
  // Row 4 is on the second page (rows 3 and 4), so the first page is already written when the scan
  // fails. The status can no longer change; the reply is abandoned and the list stays without its
  // closing bracket.
  ASSERT_TRUE(db_->Exec("UPDATE users SET name = NULL WHERE id = 4"));
  const ReplyRecorder cut = streamed();
  EXPECT_TRUE(cut.Abandoned());
  EXPECT_EQ(cut.Body().substr(0, 1), "[");
  EXPECT_EQ(cut.Body().find(']'), std::string::npos);

  // Row 2 is on the first page, so nothing has been written yet and a proper 500 is still
  // possible.
  ASSERT_TRUE(db_->Exec("UPDATE users SET name = NULL WHERE id = 2"));
  ReplyRecorder first = streamed();
  EXPECT_FALSE(first.Abandoned());
  ExpectReply(first, 500, unreadable);

  // Here the query itself fails, before there is any row to read.
  ASSERT_TRUE(db_->Exec("DROP TABLE users"));
  ExpectReply(streamed(), 500, "SQL logic error: no such table: users (1)\n");
}

}  // namespace

namespace {

// A database whose every statement fails with the error it is given; a query without an error
// has no rows.
class FailingDriver final : public platform::sql::detail::Driver {
 public:
  // Keeps a pointer to the test's variable, so the test can change the outcome between calls
  // without building a new stack. The variable must outlive the driver.
  explicit FailingDriver(std::optional<platform::sql::Error>* error) : error_(error) {}
  platform::sql::Result<platform::sql::ExecResult> Exec(
      std::string_view, std::span<const platform::sql::Arg>) override {
    // Reads the error without checking for one, so an error must be set whenever a statement comes
    // through here. The one case without an error is a fetch, which goes to Query.
    return std::unexpected(**error_);
  }
  platform::sql::Result<std::unique_ptr<platform::sql::detail::Cursor>> Query(
      std::string_view, std::span<const platform::sql::Arg>) override {
    if (*error_) return std::unexpected(**error_);
    return std::make_unique<NoRows>();
  }
  platform::sql::PoolStats Stats() const override { return {}; }

 private:
  // Ends at the first Next, so there is no row to read. The three columns match a user's id, name
  // and email.
  struct NoRows final : platform::sql::detail::Cursor {
    platform::sql::Result<bool> Next() override { return false; }
    int ColumnCount() const override { return 3; }
    std::string ColumnName(int) const override { return ""; }
    std::optional<std::string> Read(int, const platform::sql::Dest&) override { return {}; }
  };
  std::optional<platform::sql::Error>* error_;
};

TEST(UserControllerStatuses, UnavailableIs503WithRetryAfterAnd404OnlyForNoRowWhenAsked) {
  std::optional<platform::sql::Error> error;
  // Takes the driver directly instead of going through Register and Open, so no server is needed.
  platform::sql::Database db("postgres", std::make_unique<FailingDriver>(&error));
  const auto repo = user_repository::NewUserRepository(&db);
  const auto service = user_service::NewUserService(repo.get());
  const auto controller = user_controller::NewUserController(service.get());
  using Handler = void (UserController::*)(platform::http::ResponseWriter&, Request&) const;
  auto call = [&](Handler handler, const char* query, const char* body) {
    platform::io::StringReader reader(body);
    Request r;
    r.RawQuery = query;
    r.Body = &reader;
    ReplyRecorder w;
    (controller.get()->*handler)(w, r);
    return w;
  };
  const platform::sql::Error unavailable =
      platform::sql::Error::Unavailable("database unavailable: connection lost (08006)");
  const platform::sql::Error duplicate =
      platform::sql::Error::FromServer("duplicate key value violates unique constraint", "23505");
  const platform::sql::Error other = platform::sql::Error::FromServer("relation gone", "42P01");
  // The replies come from the errors' own texts; the line break each reply ends with is added in
  // the comparison below.
  const struct {
    const char* name;
    std::optional<platform::sql::Error> error;
    bool strict;  // NotFoundOnlyForNoRow
    Handler handler;
    const char* query;
    int status;
    std::string reply;
  } cases[] = {
      {"list", unavailable, true, &UserController::GetAllUsers, "", 503, unavailable.Text()},
      {"create", unavailable, true, &UserController::CreateUser, "", 503, unavailable.Text()},
      {"update", unavailable, true, &UserController::UpdateUser, "id=1", 503, unavailable.Text()},
      {"delete", unavailable, true, &UserController::DeleteUser, "id=1", 503, unavailable.Text()},
      {"fetch", unavailable, true, &UserController::GetUser, "id=1", 503, unavailable.Text()},
      {"fetch, the sqlite program", unavailable, false, &UserController::GetUser, "id=1", 503,
       unavailable.Text()},
      {"fetch, no row", std::nullopt, true, &UserController::GetUser, "id=1", 404,
       "User not found"},
      {"fetch, other error", other, true, &UserController::GetUser, "id=1", 500, other.Text()},
      {"fetch, other error, the sqlite program", other, false, &UserController::GetUser, "id=1",
       404, "User not found"},
      {"create, duplicate", duplicate, true, &UserController::CreateUser, "", 500,
       duplicate.Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the call, because the driver looks at this variable only when a statement runs.
    error = c.error;
    // The flag matters only to a fetch that fails with an ordinary error: 500 when set, 404 when
    // not. A lost database is 503 either way.
    controller->NotFoundOnlyForNoRow = c.strict;
    const ReplyRecorder w = call(c.handler, c.query, "{}");
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.reply + "\n");
    const std::string* retry = w.ReplyHeader().Get("Retry-After");
    // A client is told to try again after one second only when the database is unavailable; on
    // other statuses the header must be absent, not merely empty.
    if (c.status == 503) {
      ASSERT_NE(retry, nullptr);
      EXPECT_EQ(*retry, "1");
    } else {
      EXPECT_EQ(retry, nullptr);
    }
  }
}

}  // namespace
