#pragma once

// Helpers shared by the implementation files; not part of the interface.

#include <sqlite3.h>

#include <span>
#include <string_view>

#include "platform/sql/error.h"
#include "platform/sql/values.h"

namespace platform::sql::detail {

// The error for result code `code` (extended where the engine gives one) and the connection's
// message: "description: message (code)", or "description (code)" when the message adds nothing;
// code 5 gets the suffix " (SQLITE_BUSY)".
Error EngineError(int code, std::string_view message);

// The error of the call that just failed on `conn`; take it before the connection is reused.
inline Error EngineError(int code, sqlite3* conn) {
  return EngineError(code, sqlite3_errmsg(conn));
}

// True when [p, end) holds only semicolons and white space: no statement is left there.
bool OnlySeparators(const char* p, const char* end);

// Binds `args` to the markers of `stmt` by position. `lifetime` is SQLITE_STATIC when the texts
// outlive every step of the statement, SQLITE_TRANSIENT otherwise.
Result<void> Bind(sqlite3_stmt* stmt, std::span<const Arg> args, sqlite3_destructor_type lifetime);

}  // namespace platform::sql::detail
