#include "platform/sql/sqlite/sqlite_engine.h"

#include <gtest/gtest.h>

#include <string_view>

namespace platform::sql::detail {
namespace {

struct EngineCase {
  int code;
  const char* message;
  const char* text;
};

TEST(SqliteEngineError, JoinsDescriptionMessageAndCode) {
  const EngineCase cases[] = {
      {2067, "UNIQUE constraint failed: users.email",
       "constraint failed: UNIQUE constraint failed: users.email (2067)"},
      {5, "database is locked", "database is locked (5) (SQLITE_BUSY)"},
      // Only the plain busy code gets the suffix; an extended busy code does not.
      {517, "database is locked", "database is locked (517)"},
      {5, "lock held elsewhere", "database is locked: lock held elsewhere (5) (SQLITE_BUSY)"},
      {14, "unable to open database file", "unable to open database file (14)"},
      {26, "file is not a database", "file is not a database (26)"},
      {1, "no such table: users", "SQL logic error: no such table: users (1)"},
      {1, "", "SQL logic error:  (1)"},
      // The description follows the low 8 bits: 1299 is a NOT NULL constraint (19).
      {1299, "NOT NULL constraint failed: t.x", "constraint failed: NOT NULL constraint failed: t.x (1299)"},
  };
  for (const auto& c : cases) {
    const Error err = EngineError(c.code, std::string_view(c.message));
    EXPECT_EQ(err.Text(), c.text) << c.code;
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_FALSE(err.IsNoRows());
  }
}

}  // namespace
}  // namespace platform::sql::detail
