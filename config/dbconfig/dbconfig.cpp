/*
 * Sets up the one database handle the process shares, for either driver. Both ways in go through a
 * helper that ends the process on failure, so callers need no error check.
 */
#include "config/dbconfig/dbconfig.h"

#include <utility>

#include "platform/console/console.h"

namespace dbconfig {
namespace {

void OpenOrFail(std::string_view driver, std::string dataSource, platform::sql::PoolLimits limits) {
  auto db = platform::sql::Open(driver, std::move(dataSource), limits);
  if (!db) platform::console::Fatal(db.error().Text());
  DB = *db;
}

}  // namespace

platform::sql::Database* DB = nullptr;

void InitializeDatabase() { InitializeDatabaseAt("./myusers.db"); }

void InitializeDatabaseAt(std::string dataSource) {
  OpenOrFail("sqlite", std::move(dataSource), {});
  // Runs through DB, so the handle must be set first. An existing users table is left as it is.
  if (auto created = DB->Exec(SchemaStatement); !created) {
    platform::console::Fatal(created.error().Text());
  }
}

void OpenPostgresDatabase(std::string url, platform::sql::PoolLimits limits) {
  OpenOrFail("postgres", std::move(url), limits);
}

}  // namespace dbconfig
