#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace envconfig {

// The settings of users-server-pg, all from its environment.
struct Settings {
  std::string databaseUrl;  // USERS_DATABASE_URL, required
  std::string addr;         // USERS_ADDR, default ":8081"
  int maxOpenConns;         // USERS_DB_MAX_CONNS, default 10
  int maxIdleConns;         // USERS_DB_MAX_IDLE_CONNS, default: as many as may be open
  std::string adminAddr;    // USERS_ADMIN_ADDR, default "" (no admin listener)
  std::chrono::nanoseconds drainTimeout;  // USERS_DRAIN_TIMEOUT, default 10s
};

// A span of time as "1.5s", "300ms", "2m" or "1m30s" (units ns, us, µs, ms, s, m, h); the
// error text names the variable.
std::expected<std::chrono::nanoseconds, std::string> Duration(const char* name,
                                                              std::string_view text);

// Reads the settings through `lookup` (getenv in the program); the error names the variable.
std::expected<Settings, std::string> Read(const char* (*lookup)(const char* name));

// What --help prints (without the last line feed).
std::string_view HelpText();

}  // namespace envconfig
