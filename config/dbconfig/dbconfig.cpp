#include "config/dbconfig/dbconfig.h"

#include <utility>

#include "platform/console/console.h"

namespace dbconfig {
namespace {

void Initialize(std::string_view driver, std::string dataSource,
                platform::sql::PoolLimits limits, std::string_view schema) {
  auto db = platform::sql::Open(driver, std::move(dataSource), limits);
  if (!db) platform::console::Fatal(db.error().Text());
  DB = *db;
  if (auto created = DB->Exec(schema); !created) platform::console::Fatal(created.error().Text());
}

}  // namespace

platform::sql::Database* DB = nullptr;

void InitializeDatabase() { InitializeDatabaseAt("./myusers.db"); }

void InitializeDatabaseAt(std::string dataSource) {
  Initialize("sqlite", std::move(dataSource), {}, SchemaStatement);
}

void InitializePostgresDatabase(std::string url, platform::sql::PoolLimits limits) {
  Initialize("postgres", std::move(url), limits, PostgresSchemaStatement);
}

}  // namespace dbconfig
