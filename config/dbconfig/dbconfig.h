#pragma once

#include <string>
#include <string_view>

#include "platform/sql/database.h"

namespace dbconfig {

// The process-wide handle of "./myusers.db"; set once by InitializeDatabase, never closed.
extern platform::sql::Database* DB;

// The statement that makes sure the users table exists (111 bytes; the engine keeps the line
// feeds and tabs in the file's schema as written here).
inline constexpr std::string_view SchemaStatement =
    "CREATE TABLE IF NOT EXISTS users (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tname TEXT,\n"
    "\t\temail TEXT UNIQUE\n"
    "\t);";
static_assert(SchemaStatement.size() == 111);

// Creates DB over "./myusers.db" and runs the schema statement, which opens the first connection.
// On any failure it writes the error's text as a fatal log line and ends the process (status 1).
// The "sqlite" driver must be registered first (platform::sql::sqlite::Register).
void InitializeDatabase();

// The same over another data source; InitializeDatabase is this with "./myusers.db".
void InitializeDatabaseAt(std::string dataSource);

// Creates DB over a PostgreSQL server (`url`: a libpq connection string or URI), with the pool
// bounded by `limits`; no connection is opened and no statement runs yet (the table is the
// program's to prepare: config/pgschema). A URL that cannot be parsed is fatal. The "postgres"
// driver must be registered first (platform::sql::postgres::Register).
void OpenPostgresDatabase(std::string url, platform::sql::PoolLimits limits);

}  // namespace dbconfig
