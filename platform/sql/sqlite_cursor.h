#pragma once

#include <optional>
#include <string>

#include "platform/sql/connection.h"
#include "platform/sql/driver.h"
#include "platform/sql/turns.h"

struct sqlite3_stmt;

namespace platform::sql::detail {

// Steps a statement on its connection, holding the connection and the read turn until it is
// destroyed.
class SqliteCursor final : public Cursor {
 public:
  // `stmt` may be null when the text held no statement.
  SqliteCursor(Conn conn, sqlite3_stmt* stmt, ReadTurn turn)
      : conn_(std::move(conn)), stmt_(stmt), turn_(std::move(turn)) {}
  ~SqliteCursor() override;

  Result<bool> Next() override;
  int ColumnCount() const override;
  std::string ColumnName(int column) const override;
  std::optional<std::string> Read(int column, const Dest& dest) override;

 private:
  // Declared first so that it is released after the statement is finalized.
  Conn conn_;
  sqlite3_stmt* stmt_;
  ReadTurn turn_;
};

}  // namespace platform::sql::detail
