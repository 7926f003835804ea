// PgConnection is split over two files: this one opens the connection, runs one statement at a
// time and tells a lost connection; pg_pipeline.cpp sends several statements before reading any.
#include "platform/sql/postgres/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/postgres/pg_failure.h"
#include "platform/sql/postgres/pg_lookup.h"
#include "platform/sql/postgres/pg_params.h"
#include "platform/task/suspend.h"

namespace platform::sql::detail {
namespace {

constexpr std::string_view kReadOnly = "25006";
constexpr std::string_view kTooManyConnections = "53300";

// libpq's own messages may run over several lines (a hint indented below); the log and the
// clients get the first.
std::string_view FirstLine(const char* message) {
  std::string_view text = message != nullptr ? message : "";
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string_view Field(const pg_result* result, int field) {
  const char* value = PQresultErrorField(result, field);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

struct ConnFree {
  void operator()(pg_conn* conn) const { PQfinish(conn); }
};
using OwnedConn = std::unique_ptr<pg_conn, ConnFree>;

// A failed attempt to connect to one host.
struct Attempt {
  std::string detail;
  std::string sqlstate;
  bool timedOut = false;
};

// A host that has not connected within its share of the time left is left for the next. The
// share is that time divided among the attempts still to make, but at least kLeastShare (a
// healthy host far away takes a while: TLS, authentication) while that leaves the others half.
constexpr std::chrono::milliseconds kLeastShare{1000};

// Where an attempt goes, for the log (never for a reply).
std::string Where(const PgHost& host, const std::string& address) {
  std::string where = host.host.empty() ? (address.empty() ? "the default host" : address)
                                        : host.host;
  if (!address.empty() && address != host.host) where += " (" + address + ")";
  if (!host.port.empty()) where += " port " + host.port;
  return where;
}

// libpq's default would print notices to stderr as they come. A commit's cancelled wait for the
// synchronous standby comes as a warning and then success; it is remembered so that the commit
// is not reported done. Warnings are logged as one line; notices of lower severity are dropped.
void ReceiveNotice(void* arg, const pg_result* notice) {
  auto* notices = static_cast<PgConnection::Notices*>(arg);
  const std::string_view primary = Field(notice, PG_DIAG_MESSAGE_PRIMARY);
  if (Field(notice, PG_DIAG_SOURCE_FUNCTION) == "SyncRepWaitForLSN" ||
      primary.starts_with("canceling wait for synchronous replication") ||
      primary.starts_with("canceling the wait for synchronous replication")) {
    notices->syncRepCancelled = true;
  }
  if (Field(notice, PG_DIAG_SEVERITY_NONLOCALIZED) == "WARNING") {
    LogFailure(std::string("server warning: ").append(primary), Field(notice, PG_DIAG_SQLSTATE));
  }
}

// One connect to one address of one host, until `deadline`.
std::expected<OwnedConn, Attempt> ConnectOne(const PgConnectPlan& plan, const PgHost& host,
                                             const std::string& address, task::Deadline deadline,
                                             PgConnection::Notices* notices) {
  std::vector<const char*> keywords{"fallback_application_name"};
  std::vector<const char*> values{"users-server-pg"};
  for (const auto& [keyword, value] : plan.options) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  const std::pair<const char*, const std::string*> own[] = {
      {"host", &host.host}, {"hostaddr", &address}, {"port", &host.port}};
  for (const auto& [keyword, value] : own) {
    if (value->empty()) continue;
    keywords.push_back(keyword);
    values.push_back(value->c_str());
  }
  keywords.push_back("client_encoding");
  values.push_back("UTF8");
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  OwnedConn conn(PQconnectStartParams(keywords.data(), values.data(), 0));
  if (!conn) return std::unexpected(Attempt{"out of memory", std::string(kCannotConnect)});
  PQsetNoticeReceiver(conn.get(), ReceiveNotice, notices);
  // Verbose while connecting: the server's refusal then shows its SQLSTATE (53300, say).
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  auto failed = [&] {
    const std::string_view message = FirstLine(PQerrorMessage(conn.get()));
    const std::string_view state = VerboseSqlstate(message);
    return std::unexpected(
        Attempt{std::string(message), std::string(state.empty() ? kCannotConnect : state)});
  };
  // Refused before any connection was tried: an option's value is wrong, and the message quotes
  // it (the URL's password may have ended up there).
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    return std::unexpected(Attempt{Redacted(PQerrorMessage(conn.get())), std::string(kCannotConnect)});
  }
  // As if the last poll had asked to wait for writing.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) return failed();
    // The socket can change between attempts (another address of the host, say).
    const task::Ready ready =
        task::WaitReadyUntil(PQsocket(conn.get()), status == PGRES_POLLING_WRITING, deadline);
    if (ready == task::Ready::kTimedOut) {
      return std::unexpected(Attempt{"timed out", std::string(kCannotConnect), true});
    }
    if (ready == task::Ready::kFailed) {
      return std::unexpected(
          Attempt{"waiting for the database server failed", std::string(kCannotConnect)});
    }
    status = PQconnectPoll(conn.get());
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
  if (PQsetnonblocking(conn.get(), 1) != 0) return failed();
  return conn;
}

}  // namespace

void PgResultFree::operator()(pg_result* result) const { PQclear(result); }

Error PgResultError(const pg_result* result, bool connectionLost) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const std::string_view message =
      primary != nullptr ? std::string_view(primary) : FirstLine(PQresultErrorMessage(result));
  std::string_view sqlstate = Field(result, PG_DIAG_SQLSTATE);
  if (sqlstate.empty() && connectionLost) sqlstate = kConnectionFailure;
  return Failure(message, sqlstate);
}

Error PgRunError(const pg_result* result, bool connectionLost) {
  if (Field(result, PG_DIAG_SQLSTATE) == kNoSuchStatement) {
    return ForClient(Field(result, PG_DIAG_MESSAGE_PRIMARY), kNoSuchStatement);
  }
  return PgResultError(result, connectionLost);
}

Error PgCallError(const pg_result* result, bool connectionLost, bool quiet) {
  const std::string_view sqlstate = Field(result, PG_DIAG_SQLSTATE);
  if (quiet && !sqlstate.empty() && !UnavailableCause(sqlstate)) {
    return Error::FromServer(Field(result, PG_DIAG_MESSAGE_PRIMARY), sqlstate);
  }
  return PgRunError(result, connectionLost);
}

std::expected<PgConnection, PgConnectFailure> PgConnection::Open(const PgConnectPlan& plan,
                                                                 PgHungHosts& hung,
                                                                 task::Deadline deadline) {
  auto notices = std::make_unique<Notices>();
  std::optional<Attempt> last;
  auto deadlinePassed = [&] {
    return std::unexpected(PgConnectFailure{DeadlinePassed("a connection to the database"),
                                            last && last->sqlstate == kTooManyConnections});
  };
  // Each attempt (a host's name lookup, each of its addresses) ends at connect_timeout and at its
  // share of the request's time, `attemptsLeft` counting it and those after it.
  auto bound = [&](std::size_t attemptsLeft) {
    using Duration = std::chrono::steady_clock::duration;
    const auto now = std::chrono::steady_clock::now();
    task::Deadline until = deadline;
    if (deadline != task::kNoDeadline && attemptsLeft > 1 && now < deadline) {
      const Duration left = deadline - now;
      until = now + std::max<Duration>(left / attemptsLeft,
                                       std::min<Duration>(kLeastShare, left / 2));
    }
    if (plan.perHost.count() > 0) until = std::min(until, now + plan.perHost);
    return until;
  };
  const std::vector<std::size_t> order = hung.Order();
  for (std::size_t n = 0; n < order.size(); ++n) {
    const std::size_t index = order[n];
    const PgHost& host = plan.hosts[index];
    const std::size_t hostsAfter = order.size() - n - 1;
    std::vector<std::string> addresses{host.hostaddr};
    if (host.hostaddr.empty() && !NeedsNoLookup(host.host)) {
      PgLookup found = LookUp(host.host, bound(1 + hostsAfter));
      if (found.addresses.empty()) {
        LogFailure(found.error, kCannotConnect);
        last = Attempt{found.error, std::string(kCannotConnect)};
        if (std::chrono::steady_clock::now() >= deadline) return deadlinePassed();
        continue;
      }
      addresses = std::move(found.addresses);
    }
    bool hostTimedOut = false;
    for (std::size_t a = 0; a < addresses.size(); ++a) {
      if (std::chrono::steady_clock::now() >= deadline) return deadlinePassed();
      const std::string& address = addresses[a];
      auto conn = ConnectOne(plan, host, address, bound(addresses.size() - a + hostsAfter),
                             notices.get());
      if (conn) {
        hung.Answered(index);
        return PgConnection(conn->release(), std::move(notices));
      }
      // Only a host that kept the attempt waiting goes last; one that refused keeps its place.
      hostTimedOut = hostTimedOut || conn.error().timedOut;
      if (hostTimedOut) {
        hung.TimedOut(index);
      } else {
        hung.Answered(index);
      }
      LogFailure("connecting to " + Where(host, address) + ": " + conn.error().detail,
                 conn.error().sqlstate);
      last = std::move(conn.error());
      if (std::chrono::steady_clock::now() >= deadline) return deadlinePassed();
    }
  }
  const std::string sqlstate = last ? last->sqlstate : std::string(kCannotConnect);
  return std::unexpected(
      PgConnectFailure{CannotConnect(sqlstate), sqlstate == kTooManyConnections});
}

PgConnection::PgConnection(pg_conn* conn, std::unique_ptr<Notices> notices)
    : conn_(conn), notices_(std::move(notices)) {}

PgConnection::~PgConnection() {
  socket_.Forget();
  if (conn_ != nullptr) PQfinish(conn_);
}

bool PgConnection::Broken() const { return unusable_ || PQstatus(conn_) != CONNECTION_OK; }

Error PgConnection::ConnectionError() const {
  return Failure(FirstLine(PQerrorMessage(conn_)),
                 Broken() ? kConnectionFailure : std::string_view());
}

bool PgConnection::StillGood() {
  if (Broken()) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  // Nothing is due on an idle connection; whatever came is the end of it, or a notice before it.
  return PQconsumeInput(conn_) == 1 && !Broken() && ::poll(&p, 1, 0) == 0;
}

Error PgConnection::GiveUp() {
  // The connection cannot take another statement. The server would go on with this one (a write
  // waiting for a lock, say) until it next writes to the socket: ask it to stop. PQcancel blocks
  // while it connects, so it runs on a thread of its own; one per cancel, so that a hung server
  // (which holds its cancels for good) delays no other's. Only connections that were in use
  // when a server hung wait on it: the next ones go elsewhere or fail to connect.
  //
  // Not when everything sent was a bounded write: the server stops each by itself before its
  // deadline, so what can still be running is a commit waiting for its synchronous standby, and
  // a cancel would end that wait with the write committed here alone and visible to every reader
  // (lost if this server is then failed over). Left alone, it waits for the standby, or ends
  // with the server.
  unusable_ = true;
  if (!cancelOnGiveUp_) return DeadlinePassed("the database server's reply");
  if (PGcancel* cancel = PQgetCancel(conn_)) {
    std::thread([cancel] {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
    }).detach();
  }
  return DeadlinePassed("the database server's reply");
}

Error PgConnection::LostError() {
  // The server's last word (a shutdown notice, say) may have arrived before the end of the stream;
  // its result carries the SQLSTATE.
  for (PgResult result(PQgetResult(conn_)); result; result.reset(PQgetResult(conn_))) {
    if (PQresultStatus(result.get()) == PGRES_FATAL_ERROR &&
        PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) != nullptr) {
      return PgResultError(result.get(), true);
    }
  }
  return ConnectionError();
}

Result<void> PgConnection::Flush(task::Deadline deadline) {
  for (;;) {
    const int pending = PQflush(conn_);
    if (pending == 0) return {};
    if (pending < 0) return std::unexpected(ConnectionError());
    const task::Ready ready = task::WaitReadyUntil(socket_, PQsocket(conn_), true, deadline);
    if (ready == task::Ready::kTimedOut) return std::unexpected(GiveUp());
    if (ready == task::Ready::kFailed) return std::unexpected(ConnectionError());
  }
}

Result<PgResult> PgConnection::Run(const PgCall& call, task::Deadline deadline) {
  const std::string_view sql = call.sql;
  // Too late to answer: better not start what could no longer be cancelled in time.
  if (std::chrono::steady_clock::now() >= std::min(deadline, call.deadline)) {
    return std::unexpected(DeadlinePassed("a connection to the database"));
  }
  // The server's bound travels in the same transaction, which takes the pipeline.
  if (NeedsSetup(call)) return std::move(RunAll(std::span(&call, 1), deadline).front());
  notices_->syncRepCancelled = false;
  if (call.args.empty() && call.params == nullptr) {
    // The simple protocol: the text may hold several statements, run as one transaction.
    if (PQsendQuery(conn_, std::string(sql).c_str()) != 1) {
      return std::unexpected(ConnectionError());
    }
    return Collect(deadline);
  }
  PgParams made;
  const auto params = PgParams::Of(call.params, call.args, made);
  if (!params) return std::unexpected(params.error());
  const PgParams& p = **params;
  // Prepared once on this connection, then only bound and run. A server that has lost the
  // statement (DEALLOCATE, a pooler's reset) gets it prepared again, and the run is tried once
  // more: it did not happen.
  const std::string key = PgStatements::Key(sql, p.types.data(), p.types.size());
  for (int attempt = 0;; ++attempt) {
    const std::string* name = statements_.Find(key);
    if (name == nullptr) {
      name = statements_.Add(key);
      if (name == nullptr) {
        if (PQsendQueryParams(conn_, std::string(sql).c_str(), p.Count(), p.types.data(),
                              p.values.data(), p.lengths.data(), p.formats.data(), 0) != 1) {
          return std::unexpected(ConnectionError());
        }
        return Collect(deadline, call.quiet);
      }
      if (PQsendPrepare(conn_, name->c_str(), std::string(sql).c_str(), p.Count(),
                        p.types.data()) != 1) {
        statements_.Remove(key);
        return std::unexpected(ConnectionError());
      }
      if (auto prepared = Collect(deadline, call.quiet); !prepared) {
        statements_.Remove(key);
        return std::unexpected(std::move(prepared.error()));
      }
    }
    if (PQsendQueryPrepared(conn_, name->c_str(), p.Count(), p.values.data(), p.lengths.data(),
                            p.formats.data(), 0) != 1) {
      return std::unexpected(ConnectionError());
    }
    auto result = Collect(deadline, call.quiet);
    if (result || attempt > 0 || failedState_ != kNoSuchStatement) return result;
    statements_.Clear();
  }
}

Result<PgResult> PgConnection::Collect(task::Deadline deadline, bool quiet) {
  failedState_.clear();
  if (auto flushed = Flush(deadline); !flushed) return std::unexpected(std::move(flushed.error()));

  // Every result must be read before the connection can take the next statement.
  PgResult last;
  std::optional<Error> failure;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      const task::Ready ready = task::WaitReadyUntil(socket_, PQsocket(conn_), false, deadline);
      if (ready == task::Ready::kTimedOut) return std::unexpected(GiveUp());
      if (ready == task::Ready::kFailed || PQconsumeInput(conn_) != 1) {
        // The statement's own error, when one came, says more than the end of the stream.
        return std::unexpected(failure ? std::move(*failure) : LostError());
      }
    }
    PgResult result(PQgetResult(conn_));
    if (!result) break;
    switch (PQresultStatus(result.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        last = std::move(result);
        break;
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
      case PGRES_FATAL_ERROR:
        if (!failure) {
          failure = PgCallError(result.get(), Broken(), quiet);
          failedState_ = Field(result.get(), PG_DIAG_SQLSTATE);
        }
        // A server that turned read-only (a primary demoted, say) serves no more writes here.
        if (Field(result.get(), PG_DIAG_SQLSTATE) == kReadOnly) unusable_ = true;
        break;
      default:
        // COPY and streaming modes: this layer never starts them, and cannot finish them.
        unusable_ = true;
        return std::unexpected(Error::Usage(std::string("sql: unsupported result ") +
                                            PQresStatus(PQresultStatus(result.get()))));
    }
    if (Broken()) break;
  }
  if (failure) return std::unexpected(std::move(*failure));
  if (Broken()) return std::unexpected(ConnectionError());
  if (!last) return std::unexpected(Error::Usage("sql: the statement gave no result"));
  if (notices_->syncRepCancelled) return std::unexpected(CommitNotReplicated());
  return last;
}

}  // namespace platform::sql::detail
