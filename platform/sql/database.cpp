#include "platform/sql/database.h"

#include <sqlite3.h>

#include <map>
#include <mutex>

#include "platform/sql/sqlite_driver.h"

namespace platform::sql {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, DriverFactory, std::less<>> factories;
};

Registry& Drivers() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterDriver(std::string_view name, DriverFactory factory) {
  Registry& r = Drivers();
  std::lock_guard lock(r.mu);
  r.factories.insert_or_assign(std::string(name), factory);
}

Database::~Database() = default;

Result<ExecResult> Database::ExecCore(std::string_view sql, std::span<const Arg> args) {
  return driver_->Exec(sql, args);
}

Result<Statement> Database::Prepare(std::string_view sql) { return Statement(this, std::string(sql)); }

Result<Rows> Database::QueryCore(std::string_view sql, std::span<const Arg> args) {
  auto cursor = driver_->Query(sql, args);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return Rows(std::move(*cursor));
}

Result<Database*> Open(std::string_view driver, std::string dataSource, PoolLimits limits) {
  if (limits.maxOpen < 0 || limits.maxIdle < 0 || limits.timeout.count() < 0) {
    return std::unexpected(Error::Usage("sql: pool limits cannot be negative"));
  }
  if (driver == "sqlite") {
    if (limits.maxOpen != 0 || limits.maxIdle != 0 || limits.timeout.count() != 0) {
      return std::unexpected(Error::Usage("sql: the sqlite driver's pool limits are fixed"));
    }
    // The engine's memory statistics put one process-wide mutex around every allocation of every
    // connection; nothing here reads them. Must precede the engine's initialization.
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
    return new Database("sqlite", std::make_unique<detail::SqliteDriver>(std::move(dataSource)));
  }
  DriverFactory factory = nullptr;
  {
    Registry& r = Drivers();
    std::lock_guard lock(r.mu);
    if (const auto found = r.factories.find(driver); found != r.factories.end()) {
      factory = found->second;
    }
  }
  if (factory != nullptr) {
    auto made = factory(std::move(dataSource), limits);
    if (!made) return std::unexpected(std::move(made.error()));
    return new Database(std::string(driver), std::move(*made));
  }
  std::string text = "sql: unknown driver ";
  AppendQuoted(text, driver);
  return std::unexpected(Error::Usage(std::move(text)));
}

}  // namespace platform::sql
