#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace envconfig {

// The settings of users-server-pg, all from its environment.
struct Settings {
  std::string databaseUrl;  // USERS_DATABASE_URL, required
  std::string readUrl;      // USERS_DATABASE_READ_URL, default "" (reads go to the primary)
  // USERS_READ_MAX_STALENESS, default 0: how old a primary position reads from standbys may rely
  // on while the primary cannot be asked (0: none, such reads fail).
  std::chrono::milliseconds readMaxStaleness{0};
  std::string addr;         // USERS_ADDR, default ":8081"
  int maxOpenConns;         // USERS_DB_MAX_CONNS, default 10
  int maxIdleConns;         // USERS_DB_MAX_IDLE_CONNS, default: as many as may be open
  // USERS_DB_TIMEOUT, default 5s: how long a request may wait for the database in all.
  std::chrono::milliseconds dbTimeout{5000};
  std::string adminAddr;    // USERS_ADMIN_ADDR, default "" (no admin listener)
  // USERS_DRAIN_TIMEOUT, default 10s: on SIGTERM or SIGINT, how long requests in flight may take.
  std::chrono::milliseconds drainTimeout{10000};
};

// A duration written as the program writes them ("5s", "250ms", "1m30s", "1.5s"; units ns, us,
// µs, ms, s, m, h), in whole milliseconds; nullopt when the text is not one, or not from 1ms
// to 24h.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Reads the settings through `lookup` (getenv in the program); the error names the variable.
std::expected<Settings, std::string> Read(const char* (*lookup)(const char* name));

// What --help prints (without the last line feed).
std::string_view HelpText();

}  // namespace envconfig
