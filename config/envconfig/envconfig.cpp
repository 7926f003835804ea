#include "config/envconfig/envconfig.h"

#include <charconv>

namespace envconfig {
namespace {

constexpr int kDefaultMaxOpen = 10;

// A whole number from 1 to 10000, or the error text.
std::expected<int, std::string> Count(const char* name, const char* text) {
  const std::string_view value(text);
  int n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 1 ||
      n > 10000) {
    return std::unexpected(std::string(name) + ": \"" + std::string(value) +
                           "\" is not a whole number from 1 to 10000");
  }
  return n;
}

}  // namespace

std::expected<Settings, std::string> Read(const char* (*lookup)(const char* name)) {
  auto set = [&](const char* name) -> const char* {
    const char* value = lookup(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  Settings s;
  const char* url = set("USERS_DATABASE_URL");
  if (url == nullptr) {
    return std::unexpected(
        "USERS_DATABASE_URL is not set: give the PostgreSQL connection string or URI, e.g. "
        "postgresql://users@db.example/users");
  }
  s.databaseUrl = url;
  const char* addr = set("USERS_ADDR");
  s.addr = addr != nullptr ? addr : ":8081";
  s.maxOpenConns = kDefaultMaxOpen;
  if (const char* text = set("USERS_DB_MAX_CONNS")) {
    auto n = Count("USERS_DB_MAX_CONNS", text);
    if (!n) return std::unexpected(n.error());
    s.maxOpenConns = *n;
  }
  s.maxIdleConns = s.maxOpenConns;
  if (const char* text = set("USERS_DB_MAX_IDLE_CONNS")) {
    auto n = Count("USERS_DB_MAX_IDLE_CONNS", text);
    if (!n) return std::unexpected(n.error());
    s.maxIdleConns = *n < s.maxOpenConns ? *n : s.maxOpenConns;
  }
  return s;
}

std::string_view HelpText() {
  return "Usage: users-server-pg\n"
         "\n"
         "Serves the user register as JSON over HTTP, with the users kept in PostgreSQL.\n"
         "Several copies may share one database. Settings come from the environment:\n"
         "\n"
         "  USERS_DATABASE_URL       required: libpq connection string or URI, e.g.\n"
         "                           postgresql://users@db.example/users or\n"
         "                           \"host=/run/postgresql dbname=users\"\n"
         "  USERS_ADDR               listening address host:port (default \":8081\";\n"
         "                           an empty host means every local address)\n"
         "  USERS_DB_MAX_CONNS       most database connections open at once (default 10)\n"
         "  USERS_DB_MAX_IDLE_CONNS  most kept open while idle (default: USERS_DB_MAX_CONNS)";
}

}  // namespace envconfig
