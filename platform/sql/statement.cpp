#include "platform/sql/statement.h"

#include <sqlite3.h>

#include <string>

#include "platform/sql/engine.h"

namespace platform::sql {

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Close();
    conn_ = std::move(other.conn_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::Close() {
  sqlite3_finalize(std::exchange(stmt_, nullptr));
  conn_.Release();
}

Result<ExecResult> Statement::ExecCore(std::span<const Arg> args) {
  sqlite3* const handle = conn_.Handle();
  if (handle == nullptr) return std::unexpected(Error::Usage("sql: statement is closed"));
  if (stmt_ == nullptr) {  // the text held no statement
    if (!args.empty()) {
      return std::unexpected(
          Error::Usage("sql: the statement takes 0 arguments, not " + std::to_string(args.size())));
    }
    return ExecResult(sqlite3_last_insert_rowid(handle), 0);
  }
  // The texts are only needed for this one step; the bindings are cleared before returning.
  Result<ExecResult> result = [&]() -> Result<ExecResult> {
    if (auto bound = detail::Bind(stmt_, args, SQLITE_STATIC); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(detail::EngineError(rc, handle));
    return ExecResult(sqlite3_last_insert_rowid(handle), sqlite3_changes64(handle));
  }();
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return result;
}

}  // namespace platform::sql
