#pragma once

#include <memory>
#include <string>

#include "platform/sql/driver.h"

namespace platform::sql::detail {

// Bounds of the PostgreSQL driver's pool when the caller sets none.
inline constexpr int kPgDefaultMaxOpen = 10;

// The PostgreSQL driver: statements with $1, $2, ... markers, run over a bounded pool. A query's
// rows are read whole before its connection goes back to the pool. Exec's LastInsertId is the
// value of a RETURNING clause of one integer column (the engine keeps no last-insert id).
std::unique_ptr<Driver> NewPgDriver(std::string url, int maxOpen, int maxIdle);

}  // namespace platform::sql::detail
