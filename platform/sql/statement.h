#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "platform/sql/connection.h"
#include "platform/sql/error.h"
#include "platform/sql/values.h"

struct sqlite3_stmt;

namespace platform::sql {

// What one execution left on its connection, taken right after it ran.
class ExecResult {
 public:
  ExecResult(std::int64_t lastInsertId, std::int64_t rowsAffected)
      : lastInsertId_(lastInsertId), rowsAffected_(rowsAffected) {}
  Result<std::int64_t> LastInsertId() const { return lastInsertId_; }
  Result<std::int64_t> RowsAffected() const { return rowsAffected_; }

 private:
  std::int64_t lastInsertId_;
  std::int64_t rowsAffected_;
};

// A prepared statement. It holds its connection until it is closed or destroyed.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : conn_(std::move(other.conn_)), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { Close(); }

  template <class... Args>
  Result<ExecResult> Exec(const Args&... args) {
    const auto a = MakeArgs(args...);
    return ExecCore(a);
  }
  // Errors of the close are of no use to anyone and are dropped.
  void Close();

 private:
  friend class Database;
  Statement(detail::Conn conn, sqlite3_stmt* stmt) : conn_(std::move(conn)), stmt_(stmt) {}
  Result<ExecResult> ExecCore(std::span<const Arg> args);

  // Declared first so that it is released after the statement is finalized.
  detail::Conn conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace platform::sql
