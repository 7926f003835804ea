#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sql/driver.h"
#include "platform/sql/error.h"
#include "platform/sql/sqlite/sqlite_connection.h"

namespace platform::sql::detail {

class SqlitePool;

// A connection borrowed from the pool; given back when released or destroyed.
class Conn {
 public:
  Conn() = default;
  Conn(SqlitePool* owner, std::unique_ptr<Connection> conn)
      : owner_(owner), conn_(std::move(conn)) {}
  Conn(Conn&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), conn_(std::move(other.conn_)) {}
  Conn& operator=(Conn&& other) noexcept {
    if (this != &other) {
      Release();
      owner_ = std::exchange(other.owner_, nullptr);
      conn_ = std::move(other.conn_);
    }
    return *this;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Release(); }

  sqlite3* Handle() const { return conn_->Handle(); }
  Result<Stmt> Prepare(std::string_view sql, const char** tail) { return conn_->Prepare(sql, tail); }
  // Gives the connection back to the pool; every statement taken from it must be released by
  // then.
  void Release();

 private:
  SqlitePool* owner_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

// The SQLite driver's connections to one database file. It opens them lazily, unlimited in
// number, keeps at most kMaxIdle idle and never ages them out; destroying it closes the idle ones.
class SqlitePool {
 public:
  static constexpr int kMaxIdle = 2;

  explicit SqlitePool(std::string dataSource) : dataSource_(std::move(dataSource)) {}
  SqlitePool(const SqlitePool&) = delete;
  SqlitePool& operator=(const SqlitePool&) = delete;

  // An idle connection, or one opened now.
  Result<Conn> Acquire();
  PoolStats Stats() const;

 private:
  friend class Conn;

  void Give(std::unique_ptr<Connection> conn);
  void Forget();

  const std::string dataSource_;
  mutable std::mutex mu_;  // guards the counts and the idle list only, never an engine call
  int open_ = 0;
  int idleCount_ = 0;
  std::array<std::unique_ptr<Connection>, kMaxIdle> idle_{};
};

}  // namespace platform::sql::detail
