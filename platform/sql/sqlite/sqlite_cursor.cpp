/*
 * Steps a prepared SQLite statement and converts the columns of its current row to strings or
 * integers. Each read picks its conversion from the type the value is stored as and the kind of
 * destination, and returns an error text when the pair has none. The cursor keeps its statement,
 * connection and read turn for its whole life and gives them up in that order.
 */
#include "platform/sql/sqlite/sqlite_cursor.h"

#include <sqlite3.h>

#include <charconv>
#include <string>

#include "platform/sql/convert.h"
#include "platform/sql/sqlite/sqlite_engine.h"

namespace platform::sql::detail {
namespace {

std::string_view TypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

std::string Unsupported(int type, std::string_view destination) {
  std::string inner = "converting ";
  inner.append(TypeName(type));
  inner.append(" to ");
  inner.append(destination);
  inner.append(" is unsupported");
  return inner;
}

std::string_view ColumnBytes(sqlite3_stmt* stmt, int column, int type) {
  // Ask for the pointer first: it may convert the value, and the length must be taken after.
  const void* data = type == SQLITE_BLOB ? sqlite3_column_blob(stmt, column)
                                         : static_cast<const void*>(sqlite3_column_text(stmt, column));
  const int size = sqlite3_column_bytes(stmt, column);
  if (data == nullptr) return {};
  // The view points into memory SQLite owns, which the next step, reset or conversion of the
  // column may free, so it must be used at once.
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Reads one column; on failure returns the inner text of the scan error.
std::optional<std::string> ReadColumn(sqlite3_stmt* stmt, int column, const Dest& dest) {
  // Taken before the value is fetched, since SQLite leaves the type undefined after a conversion.
  const int type = sqlite3_column_type(stmt, column);
  if (std::string* const* const slot = std::get_if<std::string*>(&dest)) {
    std::string* const text = *slot;
    switch (type) {
      case SQLITE_TEXT:
      case SQLITE_BLOB:
        text->assign(ColumnBytes(stmt, column, type));
        return std::nullopt;
      case SQLITE_INTEGER: {
        // The longest value, the lowest 64-bit integer, takes 20 characters with its sign.
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(stmt, column)).ptr;
        text->assign(buf, end);
        return std::nullopt;
      }
      // REAL and NULL end here, and the destination keeps what it held.
      default:
        return Unsupported(type, "string");
    }
  }
  // A destination that is not a string must be an integer; std::get throws for another kind.
  std::int64_t* const number = std::get<std::int64_t*>(dest);
  switch (type) {
    case SQLITE_INTEGER:
      *number = sqlite3_column_int64(stmt, column);
      return std::nullopt;
    case SQLITE_TEXT:
      return IntFromText(ColumnBytes(stmt, column, type), "TEXT ", *number);
    default:
      return Unsupported(type, "int");
  }
}

}  // namespace

SqliteCursor::~SqliteCursor() {
  // Giving the statement back resets it and may store it in the connection, so the connection must
  // still be held.
  stmt_.Release();
  conn_.Release();
  turn_.End();  // after the statement's reset, which gives up the engine's read lock
}

Result<bool> SqliteCursor::Next() {
  if (stmt_.Get() == nullptr) return false;  // the text held no statement
  const int rc = sqlite3_step(stmt_.Get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken from the connection's handle at once, before another call on it can replace
  // the message.
  return std::unexpected(EngineError(rc, conn_.Handle()));
}

int SqliteCursor::ColumnCount() const { return sqlite3_column_count(stmt_.Get()); }

std::string SqliteCursor::ColumnName(int column) const {
  // SQLite returns null when it runs out of memory, and a std::string must not be built from null.
  const char* name = sqlite3_column_name(stmt_.Get(), column);
  return name != nullptr ? name : "";
}

std::optional<std::string> SqliteCursor::Read(int column, const Dest& dest) {
  return ReadColumn(stmt_.Get(), column, dest);
}

}  // namespace platform::sql::detail
