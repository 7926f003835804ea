/*
 * Lends out SQLite connections. Acquire takes an idle one or opens another, and releasing the Conn
 * returns it through Give, which keeps or closes it. open_ counts lent and idle connections
 * together, so Stats gets those in use by subtraction.
 */
#include "platform/sql/sqlite/sqlite_pool.h"

#include <sqlite3.h>

#include "platform/sql/sqlite/sqlite_engine.h"

namespace platform::sql::detail {
namespace {

// Read-write, create, URI file names, serialized threading.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_FULLMUTEX;
static_assert(kOpenFlags == 65606);

}  // namespace

void Conn::Release() {
  // Null after a move or an earlier release, so a second release gives nothing back.
  if (conn_ != nullptr) owner_->Give(std::move(conn_));
  owner_ = nullptr;
}

Result<Conn> SqlitePool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (idleCount_ > 0) return Conn(this, std::move(idle_[--idleCount_]));
    // Counted before the open, which runs outside the lock; a failed open takes it back through
    // Forget.
    ++open_;
  }
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(dataSource_.c_str(), &handle, kOpenFlags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_extended_result_codes(handle, 1);
  if (rc != SQLITE_OK) {
    // Only an allocation failure leaves no handle to ask for the message.
    Error err = handle != nullptr ? EngineError(rc, handle) : EngineError(rc, sqlite3_errstr(rc));
    // Only now, as the message above is read from the handle; closing null does nothing.
    sqlite3_close_v2(handle);
    Forget();
    return std::unexpected(std::move(err));
  }
  return Conn(this, std::make_unique<Connection>(handle));
}

void SqlitePool::Give(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu_);
    if (idleCount_ < kMaxIdle) {
      idle_[idleCount_++] = std::move(conn);
      return;
    }
    --open_;
  }
  conn.reset();  // outside the lock
}

void SqlitePool::Forget() {
  std::lock_guard lock(mu_);
  --open_;
}

PoolStats SqlitePool::Stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{open_, idleCount_, open_ - idleCount_};
}

}  // namespace platform::sql::detail
