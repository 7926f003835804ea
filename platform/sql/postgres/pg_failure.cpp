/*
 * Turns a failure's message and SQLSTATE into the Error a caller receives, and into a log line.
 * Failure logs first and then classifies through ForClient, which looks the state up in a table: a
 * match gives an unavailable error without the detail, anything else passes the detail on as a
 * server error. The remaining makers build unavailable errors with fixed texts and no state. Their
 * predicates recognise such an error by comparing that text, so the wording acts as the error's
 * identity.
 */
#include "platform/sql/postgres/pg_failure.h"

#include "platform/console/console.h"

namespace platform::sql::detail {
namespace {

struct Cause {
  std::string_view sqlstate;  // a whole state, or a class (two characters)
  std::string_view text;
};

// First match wins: whole states before their class.
constexpr Cause kCauses[] = {
    {"08001", "cannot connect"},
    {"08004", "connection refused by the server"},
    {"08006", "connection lost"},
    {"08", "connection failure"},
    {"57P01", "server shutting down"},
    {"57P02", "server shutting down after a crash"},
    {"57P03", "server starting up or shutting down"},
    {"57P05", "connection closed by the server after being idle"},
    {"57014", "statement cancelled or timed out"},
    {"55P03", "lock timeout"},
    {"25006", "server is read-only"},
    {"53300", "too many connections"},
    {"53100", "disk full"},
    {"53200", "server out of memory"},
    {"53", "server out of resources"},
};

// "<prefix><text> (<sqlstate>)", without the parentheses when there is no state.
std::string WithState(std::string_view prefix, std::string_view text, std::string_view sqlstate) {
  std::string out(prefix);
  out.append(text);
  if (!sqlstate.empty()) {
    out.append(" (");
    out.append(sqlstate);
    out.push_back(')');
  }
  return out;
}

std::string Unavailable(std::string_view cause, std::string_view sqlstate) {
  return WithState("database unavailable: ", cause, sqlstate);
}

}  // namespace

void LogFailure(std::string_view detail, std::string_view sqlstate) {
  LogLine(WithState("postgres: ", detail, sqlstate));
}

namespace {

bool StateChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string_view> UnavailableCause(std::string_view sqlstate) {
  // Only a complete state is classified: an empty one, or a bare class such as "08", gives nullopt
  // before the table is searched.
  if (sqlstate.size() != 5) return std::nullopt;
  for (const Cause& c : kCauses) {
    // A prefix test serves both kinds of entry: "08006" stops at its own row, while "08003" has
    // none and falls to "08", "connection failure". "23505" matches nothing and stays an error of
    // the statement.
    if (sqlstate.starts_with(c.sqlstate)) return c.text;
  }
  return std::nullopt;
}

Error ForClient(std::string_view detail, std::string_view sqlstate) {
  NotifyServerError(sqlstate);
  if (const auto cause = UnavailableCause(sqlstate)) {
    return Error::Unavailable(Unavailable(*cause, sqlstate));
  }
  return Error::FromServer(detail, sqlstate);
}

Error Failure(std::string_view detail, std::string_view sqlstate) {
  LogFailure(detail, sqlstate);
  return ForClient(detail, sqlstate);
}

Error CannotConnect(std::string_view sqlstate) {
  NotifyServerError(sqlstate);
  // The state is kept in the text even when it names no cause: "28P01" becomes "database
  // unavailable: cannot connect (28P01)".
  return Error::Unavailable(Unavailable(UnavailableCause(sqlstate).value_or("cannot connect"),
                                        sqlstate));
}

Error DeadlinePassed(std::string_view what) {
  NotifyServerError("");
  LogFailure(std::string("deadline passed while waiting for ").append(what), "");
  // Shares the maker of the unreported variant, so TimedOut recognises both.
  return TimedOutUnreported();
}

Error TimedOutUnreported() { return Error::Unavailable(Unavailable("timed out", "")); }

bool TimedOut(const Error& error) {
  // The literal must stay equal to the one in TimedOutUnreported. A server-side cancel does not
  // match, since its text is "statement cancelled or timed out (57014)".
  return error.IsUnavailable() && error.Text() == Unavailable("timed out", "");
}

Error Behind() { return Error::Unavailable(Unavailable("standby behind", "")); }

bool IsBehind(const Error& error) {
  return error.IsUnavailable() && error.Text() == Unavailable("standby behind", "");
}

Error NotAStandby() { return Error::Unavailable(Unavailable("not a standby of the primary", "")); }

bool IsNotAStandby(const Error& error) {
  return error.IsUnavailable() && error.Text() == Unavailable("not a standby of the primary", "");
}

Error LockWaitEnded() { return Error::Unavailable(Unavailable("lock wait ended", "")); }

bool IsLockWaitEnded(const Error& error) {
  return error.IsUnavailable() && error.Text() == Unavailable("lock wait ended", "");
}

Error CommitNotReplicated() {
  NotifyServerError("");
  // The log carries the full explanation; the client gets the shorter text below.
  LogFailure("the server cancelled its wait for the synchronous standby: the write may not be "
      "replicated",
      "");
  return Error::Unavailable(Unavailable("write not confirmed by the synchronous standby", ""));
}

// Tries each ":  " in turn, because the detail before or after the severity may hold one too. In
// "FATAL:  53300: sorry" the first is at 5, the rest starts at 8 with "53300: ", and "53300" is
// returned. The result is a view into `message`, valid only as long as that text.
std::string_view VerboseSqlstate(std::string_view message) {
  // "SEVERITY:  XXXXX: text"; the severity word may be translated, the layout is not.
  for (std::size_t at = message.find(":  "); at != std::string_view::npos;
       at = message.find(":  ", at + 1)) {
    const std::string_view rest = message.substr(at + 3);
    // The length is checked before the indexing; a state needs its five characters plus the colon
    // and space.
    if (rest.size() >= 7 && rest[5] == ':' && rest[6] == ' ') {
      bool state = true;
      for (std::size_t i = 0; i < 5; ++i) state = state && StateChar(rest[i]);
      if (state) return rest.substr(0, 5);
    }
  }
  return {};
}

void LogLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  console::AppendEscaped(line, text, console::ControlEscape::kBackslashHex);
  console::Log(line);
}

}  // namespace platform::sql::detail
