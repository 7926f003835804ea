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

// The same table in PostgreSQL, made by the first of several copies starting at once: the
// others wait on the advisory lock (held to the end of the one transaction these statements run
// in) instead of failing on the half-made table. The identity never hands out a number twice;
// ids come only from it. The UNIQUE e-mail is the constraint "users_email_key".
inline constexpr std::string_view PostgresSchemaStatement =
    "SELECT pg_advisory_xact_lock(8081001);\n"
    "CREATE TABLE IF NOT EXISTS users (\n"
    "\tid BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"
    "\tname TEXT,\n"
    "\temail TEXT UNIQUE\n"
    ");";

// Creates DB over "./myusers.db" and runs the schema statement, which opens the first connection.
// On any failure it writes the error's text as a fatal log line and ends the process (status 1).
void InitializeDatabase();

// The same over another data source; InitializeDatabase is this with "./myusers.db".
void InitializeDatabaseAt(std::string dataSource);

// The same over a PostgreSQL server (`url`: a libpq connection string or URI), with the pool
// bounded by `limits` and PostgresSchemaStatement. A server that cannot be reached is fatal too.
// The "postgres" driver must be registered first (platform::sql::postgres::Register).
void InitializePostgresDatabase(std::string url, platform::sql::PoolLimits limits);

}  // namespace dbconfig
