#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sql/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sql::detail {

class Connection;

// A statement taken from a connection, used by one call at a time; given back to the connection
// when released or destroyed, which must happen before the connection goes back to the pool.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Connection* owner, sqlite3_stmt* stmt, std::string text, int reprepares)
      : owner_(owner), stmt_(stmt), text_(std::move(text)), reprepares_(reprepares) {}
  Stmt(Stmt&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        stmt_(std::exchange(other.stmt_, nullptr)),
        text_(std::move(other.text_)),
        reprepares_(other.reprepares_) {}
  Stmt& operator=(Stmt&& other) noexcept {
    if (this != &other) {
      Release();
      owner_ = std::exchange(other.owner_, nullptr);
      stmt_ = std::exchange(other.stmt_, nullptr);
      text_ = std::move(other.text_);
      reprepares_ = other.reprepares_;
    }
    return *this;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { Release(); }

  // Null when the text held no statement.
  sqlite3_stmt* Get() const { return stmt_; }
  void Release();

 private:
  Connection* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string text_;  // the key it is kept under; empty for one that is not kept
  int reprepares_ = 0;
};

// A pooled connection. It keeps the statements of the last kMaxKept texts it ran, prepared and
// reset, keyed by their exact text: the service runs a handful of texts over and over, and
// preparing and finalizing them on every call took a sixth of its time.
class Connection {
 public:
  static constexpr std::size_t kMaxKept = 16;

  explicit Connection(sqlite3* handle);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Finalizes the kept statements, then closes.
  ~Connection();

  sqlite3* Handle() const { return handle_; }
  // The first statement of `sql`, kept or prepared anew; `*tail` is set to where the text after
  // it begins. Only a text of one statement is kept, so a kept one is always all of its text.
  Result<Stmt> Prepare(std::string_view sql, const char** tail);

 private:
  friend class Stmt;
  struct Kept {
    std::string text;
    sqlite3_stmt* stmt;
    int reprepares;  // times the engine prepared it again, as of when it was given back
  };

  static int Authorize(void* self, int action, const char*, const char*, const char*,
                       const char*);
  void GiveBack(sqlite3_stmt* stmt, std::string text, int reprepares);
  void DropKept();

  sqlite3* const handle_;
  std::vector<Kept> kept_;  // least recently used first
  // Set while the statement in use is prepared when it changes the schema; such a statement is
  // never kept, and the others are dropped once it ran.
  bool changesSchema_ = false;
};

}  // namespace platform::sql::detail
