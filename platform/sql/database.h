#pragma once

#include <array>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/sql/connection.h"
#include "platform/sql/error.h"
#include "platform/sql/rows.h"
#include "platform/sql/statement.h"
#include "platform/sql/turns.h"
#include "platform/sql/values.h"
#include "platform/task/lane.h"

namespace platform::sql {

// A database handle, safe for use from any number of threads at once. It keeps a pool of
// connections: opened lazily, unlimited in number, at most kMaxIdle kept idle, never aged out.
// Writes (Exec, and a prepared statement's Exec) run one call at a time on the handle's own
// thread; queries (Query, QueryRow: reads only) run on the caller's thread, any number at once.
// The handle's own reads and writes take turns (see Turns): a query waits while a write of this
// handle runs, a write waits for the queries in flight, the waiting task parked, not its thread.
// Nothing ever waits for the engine's locks: one held by another process fails a statement at
// once. A task must not write while it holds one of this handle's cursors open: it would wait
// for itself.
class Database {
 public:
  static constexpr int kMaxIdle = 2;

  explicit Database(std::string dataSource) : dataSource_(std::move(dataSource)) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes the idle connections. No statement, cursor or row of this handle may outlive it.
  ~Database();

  // Runs every statement of `sql`; the arguments fill the markers in order.
  template <class... Args>
  Result<ExecResult> Exec(std::string_view sql, const Args&... args) {
    const auto a = MakeArgs(args...);
    return ExecCore(sql, a);
  }
  // A statement to execute later. It is compiled when it runs, on the connection that runs it,
  // so a faulty text shows its error at Exec.
  Result<Statement> Prepare(std::string_view sql);
  template <class... Args>
  Result<Rows> Query(std::string_view sql, const Args&... args) {
    const auto a = MakeArgs(args...);
    return QueryCore(sql, a);
  }
  template <class... Args>
  Row QueryRow(std::string_view sql, const Args&... args) {
    const auto a = MakeArgs(args...);
    return Row(QueryCore(sql, a));
  }

  struct Stats {
    int open;
    int idle;
    int inUse;
    bool operator==(const Stats&) const = default;
  };
  Stats GetStats() const;

 private:
  friend class detail::Conn;
  friend class Statement;

  Result<ExecResult> ExecCore(std::string_view sql, std::span<const Arg> args);
  Result<ExecResult> ExecNow(std::string_view sql, std::span<const Arg> args);
  Result<Rows> QueryCore(std::string_view sql, std::span<const Arg> args);
  Result<detail::Conn> Acquire();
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

// Creates a handle for `driver` ("sqlite" is the only one) over `dataSource`, a file path or a
// "file:" URI. No connection is opened yet. The handle belongs to the caller; the service keeps
// its one handle for the life of the process.
Result<Database*> Open(std::string_view driver, std::string dataSource);

}  // namespace platform::sql
