#pragma once

#include <utility>

struct sqlite3;

namespace platform::sql::detail {

class SqliteDriver;

// A connection borrowed from the SQLite driver's pool; given back when released or destroyed.
class Conn {
 public:
  Conn() = default;
  Conn(SqliteDriver* owner, sqlite3* handle) : owner_(owner), handle_(handle) {}
  Conn(Conn&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), handle_(std::exchange(other.handle_, nullptr)) {}
  Conn& operator=(Conn&& other) noexcept {
    if (this != &other) {
      Release();
      owner_ = std::exchange(other.owner_, nullptr);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Release(); }

  sqlite3* Handle() const { return handle_; }
  // Gives the connection back to the pool; every statement on it must be finalized by then.
  void Release();

 private:
  SqliteDriver* owner_ = nullptr;
  sqlite3* handle_ = nullptr;
};

}  // namespace platform::sql::detail
