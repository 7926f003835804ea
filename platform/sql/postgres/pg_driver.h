#pragma once

#include <chrono>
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
// thread, and a call gives up after limits.timeout in all (pool wait, connect, send, result).
// Errors that mean the database cannot serve now (see pg_failure.h) are Error::Unavailable and
// name no host; every failure is logged as one line with its SQLSTATE. Exec's LastInsertId is
// the value of a RETURNING clause of one integer column (the engine keeps no last-insert id).
// A URL that cannot be parsed fails Open, with a text that holds none of its values.
void Register();

}  // namespace postgres

namespace detail {

Result<std::unique_ptr<Driver>> NewPgDriver(const std::string& url, int maxOpen, int maxIdle,
                                            std::chrono::milliseconds timeout = {});

}  // namespace detail
}  // namespace platform::sql
