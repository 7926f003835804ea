/*
 * Reads libpq results in text format: the cursor steps through rows already in memory, and Read
 * converts one field of the current row into the caller's string or integer.
 */
#include "platform/sql/postgres/pg_cursor.h"

#include <libpq-fe.h>

#include "platform/sql/convert.h"

namespace platform::sql::detail {

std::string_view PgValue(const pg_result* result, int row, int column) {
  return {PQgetvalue(result, row, column),
          static_cast<std::size_t>(PQgetlength(result, row, column))};
}

std::optional<std::int64_t> PgSingleInt(const pg_result* result) {
  std::int64_t value = 0;
  // IntFromText returns an error text on failure, so a filled optional here means the value is not
  // an integer.
  if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1 ||
      PQnfields(result) != 1 || PQgetisnull(result, 0, 0) != 0 ||
      IntFromText(PgValue(result, 0, 0), "", value)) {
    return std::nullopt;
  }
  return value;
}

// row_ starts at -1, so the first call lands on row 0; Read needs a Next that returned true before
// it.
Result<bool> PgCursor::Next() { return ++row_ < PQntuples(result_.get()); }

int PgCursor::ColumnCount() const { return PQnfields(result_.get()); }

std::string PgCursor::ColumnName(int column) const {
  const char* name = PQfname(result_.get(), column);
  return name != nullptr ? name : "";
}

std::optional<std::string> PgCursor::Read(int column, const Dest& dest) {
  // libpq gives an empty string for NULL too, so only this flag tells them apart.
  const bool null = PQgetisnull(result_.get(), row_, column) != 0;
  const std::string_view value = PgValue(result_.get(), row_, column);
  if (std::string* const* const slot = std::get_if<std::string*>(&dest)) {
    if (null) return "converting NULL to string is unsupported";
    (*slot)->assign(value);
    return std::nullopt;
  }
  if (null) return "converting NULL to int is unsupported";
  return IntFromText(value, "", *std::get<std::int64_t*>(dest));
}

}  // namespace platform::sql::detail
