#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "platform/sql/error.h"
#include "platform/sql/values.h"

namespace platform::sql {

class Database;

// What one execution left on its connection, taken right after it ran.
class ExecResult {
 public:
  ExecResult(std::int64_t lastInsertId, std::int64_t rowsAffected)
      : lastInsertId_(lastInsertId), rowsAffected_(rowsAffected) {}
  // For a driver whose engine has no last-insert id of its own (the statement's RETURNING row
  // gives it, or it fails).
  ExecResult(Result<std::int64_t> lastInsertId, std::int64_t rowsAffected)
      : lastInsertId_(std::move(lastInsertId)), rowsAffected_(rowsAffected) {}
  Result<std::int64_t> LastInsertId() const { return lastInsertId_; }
  Result<std::int64_t> RowsAffected() const { return rowsAffected_; }

 private:
  Result<std::int64_t> lastInsertId_;
  std::int64_t rowsAffected_;
};

// A prepared statement: a text to run with Database::Exec's rules, as often as wanted until it is
// closed. It holds no connection between runs.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), sql_(std::move(other.sql_)) {}
  Statement& operator=(Statement&& other) noexcept {
    db_ = std::exchange(other.db_, nullptr);
    sql_ = std::move(other.sql_);
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  template <class... Args>
  Result<ExecResult> Exec(const Args&... args) {
    const auto a = MakeArgs(args...);
    return ExecCore(a);
  }
  void Close() { db_ = nullptr; }

 private:
  friend class Database;
  Statement(Database* db, std::string sql) : db_(db), sql_(std::move(sql)) {}
  Result<ExecResult> ExecCore(std::span<const Arg> args);

  Database* db_ = nullptr;
  std::string sql_;
};

}  // namespace platform::sql
