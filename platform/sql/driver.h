#pragma once

// What a database engine's driver provides behind Database, Statement, Rows and Row.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sql/error.h"
#include "platform/sql/values.h"

namespace platform::sql {

// What one execution left on its connection, taken right after it ran.
class ExecResult {
 public:
  ExecResult(std::int64_t lastInsertId, std::int64_t rowsAffected)
      : lastInsertId_(lastInsertId), rowsAffected_(rowsAffected) {}
  // For a driver whose engine has no last-insert id of its own (the statement's RETURNING row
  // gives it, or it fails).
  ExecResult(Result<std::int64_t> lastInsertId, std::int64_t rowsAffected)
      : lastInsertId_(std::move(lastInsertId)), rowsAffected_(rowsAffected) {}
  Result<std::int64_t> LastInsertId() const { return lastInsertId_; }
  Result<std::int64_t> RowsAffected() const { return rowsAffected_; }

 private:
  Result<std::int64_t> lastInsertId_;
  std::int64_t rowsAffected_;
};

// Connections of a handle's pool at one moment.
struct PoolStats {
  int open;
  int idle;
  int inUse;
  int waiting = 0;  // tasks parked until a connection is free (drivers with a bound only)
  bool operator==(const PoolStats&) const = default;
};

// How the calls of a statement that wait at the same time may be served by one run of another,
// combined statement (Database::Combine). For all but kValuesRowPerCall, the combined statement
// takes, for each parameter of the single one, an array of the calls' values in the calls' order.
enum class Combining {
  // The single statement takes one integer and gives at most one row, whose first column is that
  // integer; the combined one gives the rows of all the integers, in any order.
  kRowByKey,
  // The single statement gives exactly one row; the combined one gives one row per call, in the
  // calls' order.
  kRowPerCall,
  // The single statement inserts one row, given as one parenthesized row of markers, "(?, ?)".
  // The combined one is that insert followed by a RETURNING clause that gives the new row's id
  // and then the inserted values in the markers' order; the driver repeats its row of markers
  // once per call. Each call gets the id of a returned row whose values equal its arguments
  // (equal rows are interchangeable). The insert may skip rows that conflict (ON CONFLICT DO
  // NOTHING): a call left without a row then runs alone, for its own error or success.
  kValuesRowPerCall,
  // As kValuesRowPerCall, for a combined statement that takes arrays. The single statement
  // inserts one row and gives its id as its one row and column (RETURNING id); the combined one
  // gives, for each row it inserted, the id and then the inserted values in the parameters' order,
  // in any order. A call gets the id of a row with its values as the single statement's result.
  // Not kRowPerCall, which promises a row for every call in the calls' order: an insert that
  // skips conflicting rows keeps neither promise.
  kIdByValues,
};

namespace detail {

// The rows of one query as the driver holds them; destroying it gives back what it holds.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // True on a row, false when the rows have run out; the error when stepping failed.
  virtual Result<bool> Next() = 0;
  virtual int ColumnCount() const = 0;
  virtual std::string ColumnName(int column) const = 0;
  // Reads a column of the current row into `dest`; on failure, the inner text of the scan error
  // ("converting NULL to string is unsupported").
  virtual std::optional<std::string> Read(int column, const Dest& dest) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Runs `sql` (every statement of it); the arguments fill the markers in order.
  virtual Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args) = 0;
  // The cursor may read lazily: the texts of `args` are copied when it needs them later.
  virtual Result<std::unique_ptr<Cursor>> Query(std::string_view sql,
                                                std::span<const Arg> args) = 0;
  virtual PoolStats Stats() const = 0;
  // See Database::Combine; a driver that cannot combine runs every call on its own.
  virtual void Combine(std::string_view /*single*/, std::string_view /*combined*/,
                       Combining /*how*/) {}
};

}  // namespace detail

// Pool bounds for a driver that takes them; 0 leaves the driver's own.
struct PoolLimits {
  int maxOpen = 0;
  int maxIdle = 0;
  // How long one call (Exec, Query, QueryRow) may wait for the database in all; 0 = no bound.
  std::chrono::milliseconds timeout{0};
};

// Makes a driver known to Open under `name`: `factory` makes its part of a handle. Each driver
// offers a Register function that calls this; a program calls those of the drivers it links.
using DriverFactory = Result<std::unique_ptr<detail::Driver>> (*)(std::string dataSource,
                                                                  PoolLimits limits);
void RegisterDriver(std::string_view name, DriverFactory factory);

namespace detail {

// The factory registered under `name`; null when there is none.
DriverFactory FindDriver(std::string_view name);

}  // namespace detail
}  // namespace platform::sql
