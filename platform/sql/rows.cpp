/*
 * Steps a driver cursor row by row and copies the current row into the caller's destinations. Next
 * must return true before a scan; the single-row form does both steps itself and then closes the
 * cursor.
 */
#include "platform/sql/rows.h"

#include <string>

namespace platform::sql {

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    cursor_ = std::move(other.cursor_);
    hasRow_ = std::exchange(other.hasRow_, false);
    err_ = std::move(other.err_);
  }
  return *this;
}

bool Rows::Next() {
  hasRow_ = false;
  if (!cursor_) return false;
  auto stepped = cursor_->Next();
  if (stepped && *stepped) {
    hasRow_ = true;
    return true;
  }
  // Stored before Close, which leaves err_ alone, so the failure can still be read once the cursor
  // is gone.
  if (!stepped) err_ = std::move(stepped.error());
  Close();
  return false;
}

void Rows::Close() {
  hasRow_ = false;
  cursor_.reset();
}

Result<void> Rows::ScanCore(std::span<const Dest> dests) {
  if (!cursor_) return std::unexpected(Error::Usage("sql: the cursor is closed"));
  if (!hasRow_) return std::unexpected(Error::Usage("sql: no current row to scan"));
  const int columns = cursor_->ColumnCount();
  // Compared before the first read, so a wrong count writes to no destination.
  if (static_cast<std::size_t>(columns) != dests.size()) {
    return std::unexpected(Error::Usage("sql: " + std::to_string(columns) + " columns, but " +
                                        std::to_string(dests.size()) + " destinations to scan into"));
  }
  // A failure at column 2 leaves the destinations of columns 0 and 1 already written.
  for (int i = 0; i < columns; ++i) {
    if (auto inner = cursor_->Read(i, dests[static_cast<std::size_t>(i)])) {
      return std::unexpected(Error::Scan(i, cursor_->ColumnName(i), *inner));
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
  // Rows past the first are dropped unread; a second scan finds no cursor and reports no rows.
  rows.Close();
  return scanned;
}

}  // namespace platform::sql
