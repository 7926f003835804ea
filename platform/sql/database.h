#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/sql/driver.h"
#include "platform/sql/error.h"
#include "platform/sql/rows.h"
#include "platform/sql/statement.h"
#include "platform/sql/values.h"

namespace platform::sql {

// A database handle, safe for use from any number of threads at once, over one driver's pool of
// connections. How statements are run, and how the pool is bounded, is the driver's (see Open).
class Database {
 public:
  using Stats = PoolStats;

  Database(std::string driverName, std::unique_ptr<detail::Driver> driver)
      : driverName_(std::move(driverName)), driver_(std::move(driver)) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes the idle connections. No statement, cursor or row of this handle may outlive it.
  ~Database();

  // The name of the driver it was opened with ("sqlite", "postgres").
  const std::string& DriverName() const { return driverName_; }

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

  Stats GetStats() const { return driver_->Stats(); }

  // Lets the driver serve calls of `single` that wait for a connection at the same time with one
  // run of `combined` (see Combining), so that the database parses, plans and commits once for
  // them all. Each call still gets its own result; when the combined run fails as a statement
  // (one of the calls breaks a constraint, say), every call runs again on its own and gets its
  // own error or success. An insert that skips conflicting rows instead (kValuesRowPerCall,
  // kIdByValues) runs again only the calls it skipped. A driver ignores a form it cannot run (the
  // PostgreSQL driver takes the array forms, SQLite kValuesRowPerCall). Call it before the first
  // statement runs.
  void Combine(std::string_view single, std::string_view combined, Combining how) {
    driver_->Combine(single, combined, how);
  }

 private:
  Result<ExecResult> ExecCore(std::string_view sql, std::span<const Arg> args);
  Result<Rows> QueryCore(std::string_view sql, std::span<const Arg> args);

  const std::string driverName_;
  const std::unique_ptr<detail::Driver> driver_;
};

// Creates a handle for the driver registered as `driver` (see RegisterDriver) over
// `dataSource`, whose form is the driver's to read, as are the limits (negative ones are refused
// here). No connection is opened yet.
// The handle belongs to the caller; the service keeps its one handle for the life of the process.
Result<Database*> Open(std::string_view driver, std::string dataSource, PoolLimits limits = {});

}  // namespace platform::sql
