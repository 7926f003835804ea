#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/sql/connection.h"
#include "platform/sql/database.h"
#include "platform/sql/driver.h"
#include "platform/sql/turns.h"
#include "platform/task/lane.h"

namespace platform::sql::detail {

// The SQLite driver. Its pool opens connections lazily, unlimited in number, keeps at most
// kMaxIdle idle and never ages them out. Writes (Exec) run one call at a time on the driver's own
// thread; queries run on the caller's thread, any number at once. Reads and writes take turns
// (see Turns): a query waits while a write runs, a write waits for the queries in flight, the
// waiting task parked, not its thread. Nothing ever waits for the engine's locks: one held by
// another process fails a statement at once.
class SqliteDriver final : public Driver {
 public:
  static constexpr int kMaxIdle = Database::kMaxIdle;

  explicit SqliteDriver(std::string dataSource) : dataSource_(std::move(dataSource)) {}
  // Closes the idle connections.
  ~SqliteDriver() override;

  Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args) override;
  Result<std::unique_ptr<Cursor>> Query(std::string_view sql, std::span<const Arg> args) override;
  PoolStats Stats() const override;

 private:
  friend class Conn;

  Result<ExecResult> ExecNow(std::string_view sql, std::span<const Arg> args);
  Result<Conn> Acquire();
  void Give(sqlite3* handle);
  void Forget();

  const std::string dataSource_;
  mutable std::mutex mu_;  // guards the counts and the idle list only, never an engine call
  int open_ = 0;
  int idleCount_ = 0;
  std::array<sqlite3*, kMaxIdle> idle_{};
  Turns turns_;
  task::Lane exec_;  // last: its thread must stop before the rest goes
};

}  // namespace platform::sql::detail
