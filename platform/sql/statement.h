#pragma once

#include <span>
#include <string>
#include <utility>

#include "platform/sql/driver.h"
#include "platform/sql/error.h"
#include "platform/sql/values.h"

namespace platform::sql {

class Database;

// A prepared statement: a text to run with Database::Exec's rules, as often as wanted until it is
// closed. It holds no connection between runs.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : driver_(std::exchange(other.driver_, nullptr)), sql_(std::move(other.sql_)) {}
  Statement& operator=(Statement&& other) noexcept {
    driver_ = std::exchange(other.driver_, nullptr);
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
  void Close() { driver_ = nullptr; }

 private:
  friend class Database;
  Statement(detail::Driver* driver, std::string sql) : driver_(driver), sql_(std::move(sql)) {}
  Result<ExecResult> ExecCore(std::span<const Arg> args);

  detail::Driver* driver_ = nullptr;  // that of the handle that made it
  std::string sql_;
};

}  // namespace platform::sql
