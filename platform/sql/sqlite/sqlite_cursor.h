#pragma once

#include <optional>
#include <string>

#include "platform/sql/driver.h"
#include "platform/sql/sqlite/sqlite_connection.h"
#include "platform/sql/sqlite/sqlite_pool.h"
#include "platform/sql/sqlite/sqlite_turns.h"

namespace platform::sql::detail {

// Steps a statement on its connection, holding the connection and the read turn until it is
// destroyed.
class SqliteCursor final : public Cursor {
 public:
  // `stmt` may be null when the text held no statement.
  SqliteCursor(Conn conn, Stmt stmt, ReadTurn turn)
      : conn_(std::move(conn)), stmt_(std::move(stmt)), turn_(std::move(turn)) {}
  ~SqliteCursor() override;

  Result<bool> Next() override;
  int ColumnCount() const override;
  std::string ColumnName(int column) const override;
  std::optional<std::string> Read(int column, const Dest& dest) override;

 private:
  // Declared first so that it is released after the statement is given back.
  Conn conn_;
  Stmt stmt_;
  ReadTurn turn_;
};

}  // namespace platform::sql::detail
