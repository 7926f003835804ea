#pragma once

#include <string>
#include <string_view>

#include "platform/sql/database.h"

namespace pgschema {

// The table users-server-pg serves. Ids come only from the identity, which never hands out a
// number twice; the UNIQUE e-mail is the constraint "users_email_key".
inline constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS users (\n"
    "\tid BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"
    "\tname TEXT,\n"
    "\temail TEXT UNIQUE\n"
    ");";

// The rights the role it logs in as uses, and no more.
inline constexpr std::string_view kRights = "SELECT, INSERT, UPDATE, DELETE";

// Where the package puts the two statements above as SQL files.
inline constexpr std::string_view kSqlDir = "/usr/share/users-server-pg";

// Makes `db` ready to serve the users table, with only the rights serving uses: the table is looked
// up (on the search path, as the queries find it) and created only when it is missing, by the first
// of several copies starting at once (the others wait on an advisory lock). Then the table, found
// or made, is checked for what the queries rely on: columns id, name and email of types bigint,
// text and text, ids made by the table, id and email each unique on their own, no other column
// that an insert must fill, and the rights in kRights.
//
// Returns "" when ready, else one line for the operator: what is missing or differs, and the SQL
// that mends it, as which role. A failure of the database itself is its error's text (the driver
// has logged its detail already).
std::string Prepare(platform::sql::Database& db);

}  // namespace pgschema
