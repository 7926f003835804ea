#include "config/dbconfig/dbconfig.h"

#include <utility>

#include "platform/console/console.h"

namespace dbconfig {

platform::sql::Database* DB = nullptr;

void InitializeDatabase() { InitializeDatabaseAt("./myusers.db"); }

void InitializeDatabaseAt(std::string dataSource) {
  auto db = platform::sql::Open("sqlite", std::move(dataSource));
  if (!db) platform::console::Fatal(db.error().Text());
  DB = *db;
  if (auto created = DB->Exec(SchemaStatement); !created) {
    platform::console::Fatal(created.error().Text());
  }
}

void InitializePostgresDatabase(std::string url, platform::sql::PoolLimits limits) {
  auto db = platform::sql::Open("postgres", std::move(url), limits);
  if (!db) platform::console::Fatal(db.error().Text());
  DB = *db;
  if (auto created = DB->Exec(PostgresSchemaStatement); !created) {
    platform::console::Fatal(created.error().Text());
  }
}

}  // namespace dbconfig
