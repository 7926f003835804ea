/*
 * Connects the public database calls to a driver chosen by name. Open looks up the factory and
 * wraps the driver it makes in a Database, which then passes statements and queries on to it.
 */
#include "platform/sql/database.h"

namespace platform::sql {

Database::~Database() = default;

Result<ExecResult> Database::ExecCore(std::string_view sql, std::span<const Arg> args) {
  return driver_->Exec(sql, args);
}

Result<Statement> Database::Prepare(std::string_view sql) {
  // The statement gets its own copy of the SQL but only a raw pointer to the driver, which the
  // database still holds.
  return Statement(driver_.get(), std::string(sql));
}

Result<Rows> Database::QueryCore(std::string_view sql, std::span<const Arg> args) {
  auto cursor = driver_->Query(sql, args);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return Rows(std::move(*cursor));
}

Result<Database*> Open(std::string_view driver, std::string dataSource, PoolLimits limits) {
  // Checked before the driver lookup, so no factory sees negative limits; zero passes.
  if (limits.maxOpen < 0 || limits.maxIdle < 0 || limits.timeout.count() < 0) {
    return std::unexpected(Error::Usage("sql: pool limits cannot be negative"));
  }
  if (const DriverFactory factory = detail::FindDriver(driver)) {
    auto made = factory(std::move(dataSource), limits);
    if (!made) return std::unexpected(std::move(made.error()));
    return new Database(std::string(driver), std::move(*made));
  }
  std::string text = "sql: unknown driver ";
  AppendQuoted(text, driver);
  return std::unexpected(Error::Usage(std::move(text)));
}

}  // namespace platform::sql
