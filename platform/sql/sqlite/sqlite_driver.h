#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/driver.h"
#include "platform/sql/sqlite/sqlite_combined_insert.h"
#include "platform/sql/sqlite/sqlite_pool.h"
#include "platform/sql/sqlite/sqlite_turns.h"
#include "platform/task/lane.h"
#include "platform/task/suspend.h"

namespace platform::sql {
namespace sqlite {

// Makes Open("sqlite", dataSource) known. `dataSource` is a file path or a "file:" URI. The pool
// is fixed (unlimited open, detail::SqlitePool::kMaxIdle idle; limits are refused). Writes run one
// at a time on the handle's own thread and take turns with the handle's reads (see Turns); a lock
// held by another process fails a statement at once.
void Register();

}  // namespace sqlite

namespace detail {

// The SQLite driver, over a SqlitePool. Writes (Exec) run one call at a time on the driver's own
// thread; queries run on the caller's thread, any number at once. Reads and writes take turns
// (see Turns): a query waits while a write runs, a write waits for the queries in flight, the
// waiting task parked, not its thread. Nothing ever waits for the engine's locks: one held by
// another process fails a statement at once. Calls of an insert given a combined form
// (Combining::kValuesRowPerCall) that wait for the driver's thread together run as one statement,
// up to kMaxCombined of them: one implicit transaction, so one commit, for them all. Each
// connection keeps the statements of the texts it ran last (see Connection).
class SqliteDriver final : public Driver {
 public:
  static constexpr std::size_t kMaxCombined = 128;

  explicit SqliteDriver(std::string dataSource) : pool_(std::move(dataSource)) {}

  Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args) override;
  Result<std::unique_ptr<Cursor>> Query(std::string_view sql, std::span<const Arg> args) override;
  PoolStats Stats() const override;
  // Not safe to call while statements run.
  void Combine(std::string_view single, std::string_view combined, Combining how) override;

 private:
  // A call of a combinable insert, parked until the driver's thread has run it.
  struct Waiting {
    std::span<const Arg> args;
    std::optional<Result<ExecResult>>* result;
    task::Resume resume;
  };
  // The calls of one combinable insert that wait for the driver's thread.
  struct Gathering {
    Gathering(std::string_view single, CombinedInsert form) : single(single), form(std::move(form)) {}
    const std::string single;
    const CombinedInsert form;
    std::mutex mu;
    std::vector<Waiting> waiting;  // guarded by mu
  };

  Gathering* GatheringFor(std::string_view sql, std::span<const Arg> args);
  void RunGathered(Gathering& gathering);
  void ExecCombined(const CombinedInsert& form, std::span<Waiting> calls);
  Result<ExecResult> ExecNow(std::string_view sql, std::span<const Arg> args);

  SqlitePool pool_;
  Turns turns_;
  std::vector<std::unique_ptr<Gathering>> gatherings_;  // set before the first statement
  task::Lane exec_;  // last: its thread must stop before the rest goes
};

}  // namespace detail
}  // namespace platform::sql
