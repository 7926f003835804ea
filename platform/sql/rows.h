#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "platform/sql/driver.h"
#include "platform/sql/error.h"
#include "platform/sql/values.h"

namespace platform::sql {

// A cursor over the rows of a query. It holds what the driver's cursor holds (for SQLite, its
// connection and its read turn) until it is closed, which happens when the rows run out, when
// stepping fails, on Close, or on destruction.
class Rows {
 public:
  Rows(Rows&& other) noexcept
      : cursor_(std::move(other.cursor_)),
        hasRow_(std::exchange(other.hasRow_, false)),
        err_(std::move(other.err_)) {}
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { Close(); }

  // Advances to the next row. False when the rows have run out or stepping failed; the cursor is
  // closed then, and Err tells which.
  bool Next();
  // Reads the current row, one destination per column, in column order.
  template <class... Dests>
  Result<void> Scan(Dests&... dests) {
    const auto d = MakeDests(dests...);
    return ScanCore(d);
  }
  // The stepping failure that ended Next, if any.
  std::optional<Error> Err() const { return err_; }
  // Closing twice does nothing.
  void Close();

 private:
  friend class Database;
  friend class Row;
  explicit Rows(std::unique_ptr<detail::Cursor> cursor) : cursor_(std::move(cursor)) {}
  Result<void> ScanCore(std::span<const Dest> dests);

  std::unique_ptr<detail::Cursor> cursor_;
  bool hasRow_ = false;
  std::optional<Error> err_;
};

// The result of a single-row query: the query's error, or a cursor read by Scan.
class Row {
 public:
  // Reads the first row and closes the cursor. Fails with the query's error, the no-row error
  // when there is no row, or a read error.
  template <class... Dests>
  Result<void> Scan(Dests&... dests) {
    const auto d = MakeDests(dests...);
    return ScanCore(d);
  }

 private:
  friend class Database;
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}
  Result<void> ScanCore(std::span<const Dest> dests);

  Result<Rows> rows_;
};

}  // namespace platform::sql
