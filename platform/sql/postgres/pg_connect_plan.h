#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/sql/error.h"

namespace platform::sql::detail {

// One place to try: a host name or socket directory, its address when known, and its port.
// Empty parts are left to libpq's defaults.
struct PgHost {
  std::string host;
  std::string hostaddr;
  std::string port;
};

// How to reach the database, read once from a libpq connection string or URI: the hosts in the
// order to try them (host=a,b), each tried with a connect of its own bounded by connect_timeout,
// and every other option as given (target_session_attrs is checked by libpq per host).
struct PgConnectPlan {
  std::vector<PgHost> hosts;
  // Keyword and value pairs for each attempt, the host's own added.
  std::vector<std::pair<std::string, std::string>> options;
  // connect_timeout: 0 = none (then only the request's deadline bounds a host).
  std::chrono::milliseconds perHost{0};

  // The error text never holds a value of the URL (a password may be among them).
  static Result<PgConnectPlan> Parse(const std::string& url);
};

// libpq's message with every quoted part replaced by "...", so that no value of the URL is shown.
std::string Redacted(std::string_view message);

// True for a host that names a socket directory or is a numeric address: nothing to look up.
bool NeedsNoLookup(const std::string& host);

}  // namespace platform::sql::detail
