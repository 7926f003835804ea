/*
 * Runs statements for the "postgres" driver: Exec and Query both go through one private Run, which
 * sets the deadline and hands the call to the batcher built over the driver's pool. Exec reduces
 * the result to a row count and an id, while Query moves it into a cursor that owns it. Register
 * supplies the factory that turns a URL and limits into such a driver.
 */
#include "platform/sql/postgres/pg_driver.h"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <string_view>

#include "platform/sql/convert.h"
#include "platform/sql/postgres/pg_batcher.h"
#include "platform/sql/postgres/pg_connection.h"
#include "platform/sql/postgres/pg_cursor.h"
#include "platform/sql/postgres/pg_pool.h"

namespace platform::sql::detail {
namespace {

// The id a RETURNING clause gave: one row of one integer column.
Result<std::int64_t> ReturnedId(const pg_result* result) {
  if (const auto id = PgSingleInt(result)) return *id;
  return std::unexpected(Error::Usage(
      "sql: LastInsertId needs a RETURNING clause of one integer column with this driver"));
}

class PgDriver final : public Driver {
 public:
  PgDriver(PgConnectPlan plan, int maxOpen, int maxIdle, std::chrono::milliseconds timeout)
      : pool_(std::move(plan), maxOpen, maxIdle), batcher_(pool_, maxOpen), timeout_(timeout) {}

  Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args) override {
    auto result = Run(sql, args);
    if (!result) return std::unexpected(std::move(result.error()));
    std::int64_t rows = 0;
    if (*PQcmdStatus(result->get()) == '\0') {
      // A call served by a combined statement has its own rows only, and no command status: they
      // are its affected rows (its statement returns those it wrote).
      rows = PQntuples(result->get());
    } else if (const char* affected = PQcmdTuples(result->get()); affected != nullptr) {
      // The count comes as text: "3" gives 3, while the empty text of a statement that counts no
      // rows leaves rows at 0.
      std::from_chars(affected, affected + std::char_traits<char>::length(affected), rows);
    }
    // A missing or unsuitable id does not fail Exec: its error travels inside the ExecResult,
    // beside the row count.
    return ExecResult(ReturnedId(result->get()), rows);
  }

  Result<std::unique_ptr<Cursor>> Query(std::string_view sql, std::span<const Arg> args) override {
    auto result = Run(sql, args);
    if (!result) return std::unexpected(std::move(result.error()));
    return std::make_unique<PgCursor>(std::move(*result));
  }

  PoolStats Stats() const override { return pool_.Stats(); }

  void Combine(std::string_view single, std::string_view combined, Combining how) override {
    batcher_.Combine(single, combined, how);
  }

 private:
  // A timeout of zero or less means the call has no deadline.
  Result<PgResult> Run(std::string_view sql, std::span<const Arg> args) {
    // One deadline for the whole call: the wait for a connection, connecting, sending, the result.
    const task::Deadline deadline =
        timeout_.count() > 0 ? std::chrono::steady_clock::now() + timeout_ : task::kNoDeadline;
    return batcher_.Run(sql, args, deadline);
  }

  // Must stay declared before batcher_, which is constructed from it: members are built in this
  // order and destroyed in reverse, so the pool outlives the batcher.
  PgPool pool_;
  PgBatcher batcher_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace

Result<std::unique_ptr<Driver>> NewPgDriver(const std::string& url, int maxOpen, int maxIdle,
                                            std::chrono::milliseconds timeout) {
  auto plan = PgConnectPlan::Parse(url);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::make_unique<PgDriver>(std::move(*plan), maxOpen, maxIdle, timeout);
}

}  // namespace platform::sql::detail

namespace platform::sql::postgres {

void Register() {
  RegisterDriver("postgres", [](std::string url, PoolLimits limits)
                                 -> Result<std::unique_ptr<detail::Driver>> {
    const int maxOpen = limits.maxOpen != 0 ? limits.maxOpen : kDefaultMaxOpen;
    // Zero means unset, not "keep none": limits of 20 open and 0 idle give 20 and 20.
    const int maxIdle = limits.maxIdle != 0 ? limits.maxIdle : maxOpen;
    return detail::NewPgDriver(url, maxOpen, maxIdle, limits.timeout);
  });
}

}  // namespace platform::sql::postgres
