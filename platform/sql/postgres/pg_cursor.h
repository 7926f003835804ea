#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sql/driver.h"
#include "platform/sql/postgres/pg_connection.h"

namespace platform::sql::detail {

// A value of a result as text (PostgreSQL's text format).
std::string_view PgValue(const pg_result* result, int row, int column);

// The integer of a result of one row of one column, or nullopt when it is not that.
std::optional<std::int64_t> PgSingleInt(const pg_result* result);

// The rows of a result held in memory; the connection went back to the pool already.
class PgCursor final : public Cursor {
 public:
  explicit PgCursor(PgResult result) : result_(std::move(result)) {}

  Result<bool> Next() override;
  int ColumnCount() const override;
  std::string ColumnName(int column) const override;
  std::optional<std::string> Read(int column, const Dest& dest) override;

 private:
  PgResult result_;
  int row_ = -1;
};

}  // namespace platform::sql::detail
