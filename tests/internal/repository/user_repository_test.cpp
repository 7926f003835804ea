/*
 * Runs the user repository against real SQLite files, one per test in its own temporary directory.
 * The fixture opens the database, applies a schema and builds the repository; derived fixtures
 * swap the schema to make reads or whole operations fail. Tests compare the exact error texts and
 * often check that no connection is left in use, which would reveal a result that was not closed.
 */
#include "internal/repository/user_repository/user_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/dbconfig/dbconfig.h"
#include "platform/sql/sqlite/sqlite_driver.h"
#include "tests/platform/sql/temp_dir.h"

namespace user_repository {
namespace {

using model::User;
using platform::sql::Database;
using testing_support::TempDir;

const char* const kDuplicate = "constraint failed: UNIQUE constraint failed: users.email (2067)";
const char* const kNullEmail =
    "sql: Scan error on column index 2, name \"email\": converting NULL to string is unsupported";

class UserRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sql::sqlite::Register();
    db_.reset(*platform::sql::Open("sqlite", dir_.File("myusers.db")));
    // Calls the virtual SchemaText here and not in a constructor, where a derived fixture's
    // override would not yet be in effect.
    ASSERT_TRUE(db_->Exec(SchemaText()).has_value());
    repo_ = NewUserRepository(db_.get());
  }
  virtual std::string_view SchemaText() const { return dbconfig::SchemaStatement; }

  // The repository writes the assigned id into the record it is given, so the returned copy
  // carries it.
  User Create(std::string name, std::string email) {
    User user{0, std::move(name), std::move(email)};
    auto created = repo_->CreateUser(&user);
    EXPECT_TRUE(created.has_value()) << created.error().Text();
    return user;
  }
  std::int64_t Count() {
    // Starts at -1 so that a failed scan cannot pass for an empty table.
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow("SELECT count(*) FROM users").Scan(n).has_value());
    return n;
  }

  // Declared first and so destroyed last, after the repository and the database that use its file.
  TempDir dir_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<UserRepository> repo_;
};

// Row 2 is deleted while it holds the highest id, and the next create still gets 3. The 99 the
// caller put in is overwritten.
TEST_F(UserRepositoryTest, CreateAssignsFreshIdsThatAreNeverReused) {
  User user{99, "Ann", "ann@example.com"};
  auto created = repo_->CreateUser(&user);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, &user);  // the same record comes back
  EXPECT_EQ(user.ID, 1);
  EXPECT_EQ(Create("Bob", "bob@example.com").ID, 2);
  ASSERT_TRUE(repo_->DeleteUser(2).has_value());
  EXPECT_EQ(Create("Cy", "cy@example.com").ID, 3);

  auto got = repo_->GetUser(1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, 1);
  EXPECT_EQ(got->Name, "Ann");
  EXPECT_EQ(got->Email, "ann@example.com");
  EXPECT_EQ(db_->GetStats().inUse, 0);
}

TEST_F(UserRepositoryTest, EmailsAreUniqueByteForByte) {
  Create("a", "same@example.com");
  // An empty email is an ordinary value to the constraint, so a second one clashes, unlike NULL,
  // which SQLite lets repeat.
  Create("b", "");
  Create("c", "Same@example.com");  // differs only in case: a different address
  for (const char* email : {"same@example.com", ""}) {
    User user{0, "dup", email};
    auto created = repo_->CreateUser(&user);
    ASSERT_FALSE(created.has_value()) << email;
    EXPECT_EQ(created.error().Text(), kDuplicate);
    EXPECT_EQ(created.error().GetKind(), store_error::Error::Kind::kFailed);
  }
  // Only the three distinct addresses are stored; the refused creates left nothing behind.
  EXPECT_EQ(Count(), 3);
  EXPECT_EQ(db_->GetStats().inUse, 0);
}

TEST_F(UserRepositoryTest, UpdateWritesBothTextsAndIgnoresMissingRows) {
  const User ann = Create("Ann", "ann@example.com");
  Create("Bob", "bob@example.com");

  // Writing a row's own email back is no clash with itself.
  User same{ann.ID, "", "ann@example.com"};  // keeps its own email, empties the name
  auto updated = repo_->UpdateUser(&same);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(*updated, &same);
  EXPECT_EQ(repo_->GetUser(ann.ID)->Name, "");

  User taken{ann.ID, "Ann", "bob@example.com"};
  auto clash = repo_->UpdateUser(&taken);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Text(), kDuplicate);
  // The refused update must leave the row as it was.
  EXPECT_EQ(repo_->GetUser(ann.ID)->Email, "ann@example.com");

  // Updating an id with no row succeeds, returns the record unchanged and adds nothing: the count
  // stays at 2.
  User ghost{42, "Ghost", "ghost@example.com"};
  auto missing = repo_->UpdateUser(&ghost);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(ghost.ID, 42);
  EXPECT_EQ(ghost.Name, "Ghost");
  EXPECT_EQ(Count(), 2);
}

TEST_F(UserRepositoryTest, DeleteAndGetOfMissingIds) {
  EXPECT_TRUE(repo_->DeleteUser(7).has_value());
  const User ann = Create("Ann", "ann@example.com");
  ASSERT_TRUE(repo_->DeleteUser(ann.ID).has_value());
  auto got = repo_->GetUser(ann.ID);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsNotFound());
}

TEST_F(UserRepositoryTest, GetAllUsersListsEveryRowInIdOrder) {
  auto none = repo_->GetAllUsers();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  Create("a", "a@x");
  // The zero byte inside this email is kept by giving the length 3. The row is deleted before the
  // listing, leaving ids 1, 3 and 4.
  Create("b", std::string("b\0x", 3));
  Create("c", "c@x");
  ASSERT_TRUE(repo_->DeleteUser(2).has_value());
  Create("d", "d@x");
  auto all = repo_->GetAllUsers();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, 1);
  EXPECT_EQ((*all)[1].ID, 3);
  EXPECT_EQ((*all)[2].ID, 4);
  EXPECT_EQ((*all)[2].Name, "d");
  EXPECT_EQ((*all)[2].Email, "d@x");
  EXPECT_EQ(db_->GetStats().inUse, 0);
}

TEST_F(UserRepositoryTest, RowWithNullEmailIsAReadErrorNotACrash) {
  Create("a", "a@x");
  // Inserted with plain SQL, because a User holds its email as a string and cannot express NULL.
  ASSERT_TRUE(db_->Exec("INSERT INTO users (name, email) VALUES ('legacy', NULL)").has_value());

  auto got = repo_->GetUser(2);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), kNullEmail);

  ::testing::internal::CaptureStderr();
  auto all = repo_->GetAllUsers();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Text(), kNullEmail);
  // Only the end is compared, so whatever stands before the message on the log line is free to
  // vary; the count below holds it to one line.
  EXPECT_TRUE(logged.ends_with(std::string(" ") + kNullEmail + "\n")) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
  EXPECT_EQ(db_->GetStats().inUse, 0);
}

// A users "table" whose second row fails while it is being stepped to.
class FailingSecondRowTest : public UserRepositoryTest {
 protected:
  // The view passes row 1's email through but runs json() on 'not json' for row 2. The query
  // therefore starts well, yields one row and fails on the next step.
  std::string_view SchemaText() const override {
    return "CREATE TABLE base (id INTEGER PRIMARY KEY, name TEXT, email TEXT);"
           "INSERT INTO base VALUES (1, 'a', 'a@x'), (2, 'b', 'not json');"
           "CREATE VIEW users AS SELECT id, name,"
           " CASE WHEN id = 1 THEN email ELSE json(email) END AS email FROM base;";
  }
};

// A loop that took a failed step for the end of the rows would return one user here and look
// successful.
TEST_F(FailingSecondRowTest, ListingReturnsTheStepErrorInsteadOfAShortList) {
  auto all = repo_->GetAllUsers();
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Text(), "SQL logic error: malformed JSON (1)");
  EXPECT_EQ(db_->GetStats().inUse, 0);
}

class MissingTableTest : public UserRepositoryTest {
 protected:
  // The statement is valid, so SetUp passes and the failure shows only when the repository looks
  // for users.
  std::string_view SchemaText() const override { return "CREATE TABLE other (x)"; }
};

TEST_F(MissingTableTest, EveryOperationReportsTheEngineError) {
  // Generic because the operations return results with different value types.
  const auto text = [](const auto& result) {
    return result.has_value() ? std::string("no error") : result.error().Text();
  };
  User user{1, "a", "a@x"};
  const std::string errors[] = {
      text(repo_->CreateUser(&user)), text(repo_->GetUser(1)),        text(repo_->GetAllUsers()),
      text(repo_->UpdateUser(&user)), text(repo_->DeleteUser(1)),
  };
  for (const std::string& text : errors) EXPECT_EQ(text, "SQL logic error: no such table: users (1)");
  EXPECT_EQ(db_->GetStats().inUse, 0);
}

TEST_F(UserRepositoryTest, ConcurrentCreatesEachGetTheirOwnId) {
  constexpr int kThreads = 4, kEach = 50;
  // One list per thread, so no lock is needed; the lists are read only after the joins.
  std::vector<std::vector<std::string>> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread number and counter, such as "2-17", make each email unique, so a constraint error
        // here would be a real problem.
        User user{0, "n", std::to_string(t) + "-" + std::to_string(i)};
        auto created = repo_->CreateUser(&user);
        if (!created) {
          // Writers never wait for each other: a collision is reported, not retried.
          if (created.error().Text() != "database is locked (5) (SQLITE_BUSY)") {
            problems[t].push_back(created.error().Text());
          }
          continue;
        }
        // Another thread's id would bring back another email. A fetch that fails is passed over;
        // only a mismatch counts.
        auto got = repo_->GetUser(user.ID);
        if (got && got->Email != user.Email) problems[t].push_back(user.Email + " got " + got->Email);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& list : problems) EXPECT_TRUE(list.empty()) << list.front();
  // How many creates collide depends on timing, so the test asks only that some succeeded, not for
  // all 200.
  EXPECT_GT(Count(), 0);
  EXPECT_EQ(db_->GetStats().inUse, 0);
}

}  // namespace
}  // namespace user_repository
