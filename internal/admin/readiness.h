#pragma once

#include <chrono>
#include <string>

#include "platform/sql/database.h"

namespace admin {

// "" when a trivial statement on a pooled connection of `db` succeeds within `timeout`, else the
// reason, e.g. "database unavailable: server shutting down (57P01)". Of other errors the reason
// names the SQLSTATE only: their text may name hosts or paths.
std::string DatabaseNotReady(platform::sql::Database& db, std::chrono::nanoseconds timeout);

}  // namespace admin
