#pragma once

#include <memory>
#include <string>

#include "platform/sql/driver.h"

namespace platform::sql {
namespace postgres {

// Bounds of the pool when the caller sets none: open connections, and idle ones (as many as may
// be open).
inline constexpr int kDefaultMaxOpen = 10;

// Makes Open("postgres", url, limits) known. `url` is a libpq connection string or URI. Markers
// are $1, $2, ...; at most limits.maxOpen connections are open (a task that finds none free is
// parked until one is given back), at most limits.maxIdle kept idle. A query's rows are read
// whole before its connection goes back. Every wait for the server parks the task, never its
// thread. Exec's LastInsertId is the value of a RETURNING clause of one integer column (the
// engine keeps no last-insert id).
void Register();

}  // namespace postgres

namespace detail {

std::unique_ptr<Driver> NewPgDriver(std::string url, int maxOpen, int maxIdle);

}  // namespace detail
}  // namespace platform::sql
