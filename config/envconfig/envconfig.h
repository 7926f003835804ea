#pragma once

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
};

// Reads the settings through `lookup` (getenv in the program); the error names the variable.
std::expected<Settings, std::string> Read(const char* (*lookup)(const char* name));

// What --help prints (without the last line feed).
std::string_view HelpText();

}  // namespace envconfig
