/*
 * Turns a database URL, conninfo string or bare database name into the list of hosts that
 * PgConnection::Open tries, without connecting. Parse lets libpq split the text, takes out the
 * host, address, port and timeout settings, and passes the other options on as they are. Missing
 * settings come from the environment, then the comma lists are paired by position and checked, so
 * a returned plan has at least one host. Errors come back as usage errors whose text quotes no
 * setting.
 */
#include "platform/sql/postgres/pg_connect_plan.h"

#include <arpa/inet.h>
#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <memory>

namespace platform::sql::detail {
namespace {

// Empty parts are kept, since lists are paired by position: "a,,b" gives three parts, and an empty
// list gives one empty part, not none.
std::vector<std::string> SplitCommas(const std::string& list) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    parts.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// A setting from the URL, else from libpq's environment variable.
std::string OrEnv(const std::string& value, const char* variable) {
  if (!value.empty()) return value;
  const char* env = std::getenv(variable);
  return env != nullptr ? env : "";
}

// libpq allocates the option array as a whole, so it must be released by its own function, not by
// delete.
struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

}  // namespace

// An opening quote writes the dots and the closing one only itself, so port "abc" becomes port
// "...". A quote left open hides the rest of the line, and nothing after the first line is kept.
std::string Redacted(std::string_view message) {
  std::string out;
  bool quoted = false;
  for (const char c : message) {
    if (c == '"') {
      out.push_back(c);
      if (!quoted) out.append("...");
      quoted = !quoted;
    } else if (c == '\n') {
      break;
    } else if (!quoted) {
      out.push_back(c);
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\r')) out.pop_back();
  return out;
}

// An empty host is left to libpq's default, and a leading @ names an abstract socket. The buffer
// is sized for IPv6, which also holds an IPv4 address.
bool NeedsNoLookup(const std::string& host) {
  if (host.empty() || host[0] == '/' || host[0] == '@') return true;
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Result<PgConnectPlan> PgConnectPlan::Parse(const std::string& url) {
  // A bare word is a database name, as libpq takes it.
  const bool conninfo = url.find('=') != std::string::npos || url.starts_with("postgresql://") ||
                        url.starts_with("postgres://");
  std::string text = url;
  if (!conninfo) {
    // Quoted and escaped so that spaces, quotes or backslashes stay part of the name: o'b becomes
    // dbname='o\'b'.
    text = "dbname='";
    for (const char c : url) {
      if (c == '\\' || c == '\'') text.push_back('\\');
      text.push_back(c);
    }
    text.push_back('\'');
  }
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsFree> parsed(PQconninfoParse(text.c_str(), &err));
  if (!parsed) {
    std::string message = "invalid database URL: ";
    message.append(err != nullptr ? Redacted(err) : "out of memory");
    PQfreemem(err);
    return std::unexpected(Error::Usage(std::move(message)));
  }
  PgConnectPlan plan;
  std::string host, hostaddr, port, timeout;
  for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
    // Options the URL does not set have no value here; libpq applies its own defaults to them when
    // connecting.
    if (o->val == nullptr) continue;
    const std::string_view keyword = o->keyword;
    if (keyword == "host") {
      host = o->val;
    } else if (keyword == "hostaddr") {
      hostaddr = o->val;
    } else if (keyword == "port") {
      port = o->val;
    } else if (keyword == "connect_timeout") {
      timeout = o->val;
    } else if (keyword != "client_encoding") {  // always UTF-8, set per attempt
      plan.options.emplace_back(o->keyword, o->val);
    }
  }
  // Looked up only when the URL gives neither, so that a host from the URL is never paired with an
  // address from the environment.
  if (host.empty() && hostaddr.empty()) {
    host = OrEnv("", "PGHOST");
    hostaddr = OrEnv("", "PGHOSTADDR");
  }
  port = OrEnv(port, "PGPORT");
  timeout = OrEnv(timeout, "PGCONNECT_TIMEOUT");

  const std::vector<std::string> hosts = SplitCommas(host);
  const std::vector<std::string> addrs = SplitCommas(hostaddr);
  const std::vector<std::string> ports = SplitCommas(port);
  // With nothing set anywhere this is still 1: a single host with empty parts, which libpq fills
  // in.
  const std::size_t count = !host.empty() ? hosts.size() : addrs.size();
  if (!hostaddr.empty() && !host.empty() && addrs.size() != count) {
    return std::unexpected(
        Error::Usage("invalid database URL: host and hostaddr list different numbers of hosts"));
  }
  if (ports.size() != 1 && ports.size() != count) {
    return std::unexpected(
        Error::Usage("invalid database URL: port lists a different number of ports than hosts"));
  }
  for (const std::string& p : ports) {
    int number = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), number);
    // An empty port is allowed and means the default; comparing the end refuses trailing
    // characters, as in 5432x.
    if (!p.empty() && (ec != std::errc() || end != p.data() + p.size() || number < 1 ||
                       number > 65535)) {
      return std::unexpected(Error::Usage("invalid database URL: a port is not a number"));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    PgHost h;
    if (!host.empty()) h.host = hosts[i];
    if (!hostaddr.empty()) h.hostaddr = addrs[i];
    // A single port serves every host: a,b with port 5433 gives a:5433 and b:5433.
    h.port = ports.size() == 1 ? ports[0] : ports[i];
    plan.hosts.push_back(std::move(h));
  }
  if (!timeout.empty()) {
    int seconds = 0;
    const auto [end, ec] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), seconds);
    if (ec != std::errc() || end != timeout.data() + timeout.size()) {
      return std::unexpected(
          Error::Usage("invalid database URL: connect_timeout is not a whole number of seconds"));
    }
    // As libpq: none when not positive, and never less than 2 s.
    if (seconds > 0) plan.perHost = std::chrono::seconds(seconds < 2 ? 2 : seconds);
  }
  return plan;
}

}  // namespace platform::sql::detail
