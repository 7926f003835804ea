#include "platform/sql/rows.h"

#include <sqlite3.h>

#include <charconv>
#include <string>
#include <system_error>

#include "platform/sql/engine.h"

namespace platform::sql {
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
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Reads one column; on failure returns the inner text of the scan error.
std::optional<std::string> ReadColumn(sqlite3_stmt* stmt, int column, const Dest& dest) {
  const int type = sqlite3_column_type(stmt, column);
  if (std::string* const* const slot = std::get_if<std::string*>(&dest)) {
    std::string* const text = *slot;
    switch (type) {
      case SQLITE_TEXT:
      case SQLITE_BLOB:
        text->assign(ColumnBytes(stmt, column, type));
        return std::nullopt;
      case SQLITE_INTEGER: {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(stmt, column)).ptr;
        text->assign(buf, end);
        return std::nullopt;
      }
      default:
        return Unsupported(type, "string");
    }
  }
  std::int64_t* const number = std::get<std::int64_t*>(dest);
  switch (type) {
    case SQLITE_INTEGER:
      *number = sqlite3_column_int64(stmt, column);
      return std::nullopt;
    case SQLITE_TEXT: {
      const std::string_view digits = ColumnBytes(stmt, column, type);
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
        *number = value;
        return std::nullopt;
      }
      std::string inner = "converting TEXT ";
      AppendQuoted(inner, digits);
      inner.append(ec == std::errc::result_out_of_range ? " to int: value out of range"
                                                        : " to int: invalid syntax");
      return inner;
    }
    default:
      return Unsupported(type, "int");
  }
}

}  // namespace

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    conn_ = std::move(other.conn_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    hasRow_ = std::exchange(other.hasRow_, false);
    err_ = std::move(other.err_);
    turn_ = std::move(other.turn_);
  }
  return *this;
}

bool Rows::Next() {
  hasRow_ = false;
  if (conn_.Handle() == nullptr) return false;
  if (stmt_ == nullptr) {  // the text held no statement
    Close();
    return false;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    hasRow_ = true;
    return true;
  }
  if (rc != SQLITE_DONE) err_ = detail::EngineError(rc, conn_.Handle());
  Close();
  return false;
}

void Rows::Close() {
  hasRow_ = false;
  sqlite3_finalize(std::exchange(stmt_, nullptr));
  conn_.Release();
  turn_.End();  // after the finalize, which gives up the engine's read lock
}

Result<void> Rows::ScanCore(std::span<const Dest> dests) {
  if (conn_.Handle() == nullptr) return std::unexpected(Error::Usage("sql: the cursor is closed"));
  if (!hasRow_) return std::unexpected(Error::Usage("sql: no current row to scan"));
  const int columns = sqlite3_column_count(stmt_);
  if (static_cast<std::size_t>(columns) != dests.size()) {
    return std::unexpected(Error::Usage("sql: " + std::to_string(columns) + " columns, but " +
                                        std::to_string(dests.size()) + " destinations to scan into"));
  }
  for (int i = 0; i < columns; ++i) {
    if (auto inner = ReadColumn(stmt_, i, dests[static_cast<std::size_t>(i)])) {
      const char* name = sqlite3_column_name(stmt_, i);
      return std::unexpected(Error::Scan(i, name != nullptr ? name : "", *inner));
    }
  }
  return {};
}

Result<void> Row::ScanCore(std::span<const Dest> dests) {
  if (!rows_) return std::unexpected(rows_.error());
  Rows& rows = *rows_;
  if (!rows.Next()) {
    if (rows.err_) return std::unexpected(*rows.err_);
    return std::unexpected(Error::NoRows());
  }
  auto scanned = rows.ScanCore(dests);
  rows.Close();
  return scanned;
}

}  // namespace platform::sql
