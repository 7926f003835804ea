/*
 * Checks that the no-rows error is told apart from scan and usage errors, and that scan errors
 * name their column.
 */
#include "platform/sql/error.h"

#include <gtest/gtest.h>

namespace platform::sql {
namespace {

TEST(ErrorTest, NoRowsIsItsOwnKind) {
  const Error err = Error::NoRows();
  EXPECT_TRUE(err.IsNoRows());
  EXPECT_EQ(err.Code(), 0);
  EXPECT_FALSE(Error::Scan(0, "id", "x").IsNoRows());
  EXPECT_FALSE(Error::Usage("x").IsNoRows());
}

TEST(ErrorTest, ScanTextQuotesTheColumnName) {
  EXPECT_EQ(Error::Scan(2, "email", "converting NULL to string is unsupported").Text(),
            "sql: Scan error on column index 2, name \"email\": converting NULL to string is "
            "unsupported");
  // The quote, backslash, newline and 01 byte in the name are escaped, keeping the message on one
  // line.
  EXPECT_EQ(Error::Scan(0, "a\"b\\c\nd\x01", "inner").Text(),
            "sql: Scan error on column index 0, name \"a\\\"b\\\\c\\nd\\x01\": inner");
}

}  // namespace
}  // namespace platform::sql
