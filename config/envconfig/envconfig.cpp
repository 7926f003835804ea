/*
 * Turns the environment into checked settings before anything else is started with them. Read asks
 * for one variable after another, hands counts and durations to strict parsers that accept a text
 * only as a whole, and returns at the first bad value with a message that quotes it. Variables
 * that are unset or empty keep their defaults; only the database URL has none. Addresses and URLs
 * are passed on as text, unchecked here.
 */
#include "config/envconfig/envconfig.h"

#include <charconv>
#include <cstdint>

namespace envconfig {
namespace {

constexpr int kDefaultMaxOpen = 10;

// A whole number from 1 to 10000, or the error text.
std::expected<int, std::string> Count(const char* name, const char* text) {
  const std::string_view value(text);
  int n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars skips no blanks and takes no plus sign, and stops at the first character that does
  // not fit, so "10x" is caught by the end check. A number too large for int sets ec.
  if (ec != std::errc() || end != value.data() + value.size() || n < 1 ||
      n > 10000) {
    return std::unexpected(std::string(name) + ": \"" + std::string(value) +
                           "\" is not a whole number from 1 to 10000");
  }
  return n;
}

}  // namespace

// Reads number and unit pairs until the text is used up and adds them in nanoseconds: "1m30s" is
// 60e9 + 30e9, returned as 90000 ms. The units may come in any order and may repeat.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    double nanoseconds;
  };
  // Longer names first, so that "ms" is not read as "m".
  static constexpr Unit kUnits[] = {{"ns", 1}, {"us", 1e3}, {"\u00b5s", 1e3}, {"ms", 1e6},
                                    {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  if (text.empty()) return std::nullopt;
  double total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    bool point = false;
    // Takes at most one point per number: "1.2.3s" stops before the second point, where no unit
    // matches, and is refused. A sign is no digit, so negative durations fail as well.
    while (digits < text.size() &&
           ((text[digits] >= '0' && text[digits] <= '9') || (!point && text[digits] == '.'))) {
      point = point || text[digits] == '.';
      ++digits;
    }
    const std::string_view number = text.substr(0, digits);
    // No digits at all, as in "s", or a point alone; ".5s" passes.
    if (number.empty() || number == ".") return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    text.remove_prefix(digits);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      // "5ms" matches both "m" and "ms"; the longer name wins by its length, wherever it stands in
      // the table.
      if (text.starts_with(u.name) && (unit == nullptr || u.name.size() > unit->name.size())) {
        unit = &u;
      }
    }
    // A number needs a unit, so "30" is refused, and so is a plain "0".
    if (unit == nullptr) return std::nullopt;
    text.remove_prefix(unit->name.size());
    total += value * unit->nanoseconds;
  }
  // Checked on the sum, with both bounds allowed, and before the cast, which is only defined for
  // values that fit the integer.
  if (total < 1e6 || total > 24 * 3600e9) return std::nullopt;
  // Fractions of a millisecond are cut off, not rounded: "1900us" gives 1 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(total / 1e6));
}

std::expected<Settings, std::string> Read(const char* (*lookup)(const char* name)) {
  // An empty variable counts as unset, so USERS_ADDR= still gives the default address. Each value
  // is copied or parsed before the next lookup, so a lookup that reuses its buffer, as getenv may,
  // does no harm.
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
  // Must follow the reading of USERS_DB_MAX_CONNS, since the idle limit defaults to its final
  // value.
  s.maxIdleConns = s.maxOpenConns;
  if (const char* text = set("USERS_DB_MAX_IDLE_CONNS")) {
    auto n = Count("USERS_DB_MAX_IDLE_CONNS", text);
    if (!n) return std::unexpected(n.error());
    // A larger idle limit is lowered without an error: 20 idle with 5 open gives 5.
    s.maxIdleConns = *n < s.maxOpenConns ? *n : s.maxOpenConns;
  }
  if (const char* text = set("USERS_DB_TIMEOUT")) {
    const auto timeout = ParseDuration(text);
    if (!timeout) {
      return std::unexpected("USERS_DB_TIMEOUT: \"" + std::string(text) +
                             "\" is not a duration from 1ms to 24h, such as 5s, 250ms or 1m");
    }
    s.dbTimeout = *timeout;
  }
  if (const char* admin = set("USERS_ADMIN_ADDR")) s.adminAddr = admin;
  if (const char* reads = set("USERS_DATABASE_READ_URL")) s.readUrl = reads;
  if (const char* text = set("USERS_READ_MAX_STALENESS")) {
    // Zero needs its own case because ParseDuration starts at 1ms. Only the exact text "0" is
    // taken; "0s" is refused.
    const auto staleness = std::string_view(text) == "0" ? std::chrono::milliseconds(0)
                                                         : ParseDuration(text);
    if (!staleness) {
      return std::unexpected("USERS_READ_MAX_STALENESS: \"" + std::string(text) +
                             "\" is not 0 or a duration from 1ms to 24h, such as 30s or 1m");
    }
    s.readMaxStaleness = *staleness;
  }
  if (const char* text = set("USERS_DRAIN_TIMEOUT")) {
    const auto timeout = ParseDuration(text);
    if (!timeout) {
      return std::unexpected("USERS_DRAIN_TIMEOUT: \"" + std::string(text) +
                             "\" is not a duration from 1ms to 24h, such as 10s, 250ms or 1m");
    }
    s.drainTimeout = *timeout;
  }
  return s;
}

// The view points at a string literal, so it stays valid for the whole run. The defaults are
// spelled out by hand here: change them together with Settings and Read.
std::string_view HelpText() {
  return "Usage: users-server-pg\n"
         "\n"
         "Serves the user register as JSON over HTTP, with the users kept in PostgreSQL.\n"
         "Several copies may share one database. Settings come from the environment:\n"
         "\n"
         "  USERS_DATABASE_URL       required: libpq connection string or URI, e.g.\n"
         "                           postgresql://users@db.example/users or\n"
         "                           \"host=/run/postgresql dbname=users\"\n"
         "  USERS_DATABASE_READ_URL  hot standbys to serve the reads from, e.g.\n"
         "                           postgresql://users@sb1.example,sb2.example/users; a\n"
         "                           read never shows less than the primary had when it\n"
         "                           began (default: none; every read goes to the primary)\n"
         "  USERS_READ_MAX_STALENESS while the primary cannot be asked, reads from standbys\n"
         "                           may show a state up to this old, e.g. 30s (default 0:\n"
         "                           such reads fail)\n"
         "  USERS_ADDR               listening address host:port (default \":8081\";\n"
         "                           an empty host means every local address)\n"
         "  USERS_DB_MAX_CONNS       most database connections open at once (default 10)\n"
         "  USERS_DB_MAX_IDLE_CONNS  most kept open while idle (default: USERS_DB_MAX_CONNS)\n"
         "  USERS_DB_TIMEOUT         how long a request may wait for the database in all,\n"
         "                           e.g. 250ms, 5s, 1m (default 5s); past it: 503\n"
         "  USERS_ADMIN_ADDR         address of the admin listener (/livez, /readyz, /metrics),\n"
         "                           e.g. 127.0.0.1:9081 (default: none)\n"
         "  USERS_DRAIN_TIMEOUT      on SIGTERM or SIGINT, how long requests in flight may take\n"
         "                           to finish before the rest are cut (default 10s)\n"
         "\n"
         "A host name in an address listens on the first address it resolves to\n"
         "(localhost: 127.0.0.1).\n"
         "\n"
         "The database password belongs in a libpq password file (passfile= in the URL,\n"
         "or PGPASSFILE), not in the URL. Under systemd, LoadCredential=pgpass:FILE\n"
         "serves too: $CREDENTIALS_DIRECTORY/pgpass is used when PGPASSFILE is not set.";
}

}  // namespace envconfig
