#include "platform/sql/postgres/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/task/suspend.h"

namespace platform::sql::detail {
namespace {

// Type ids of the parameters (the server's built-in bigint and text).
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;

constexpr std::string_view kConnectionFailure = "08006";
constexpr std::string_view kCannotConnect = "08001";

// libpq's own messages may run over several lines (a hint indented below); the log and the
// clients get the first.
std::string_view FirstLine(const char* message) {
  std::string_view text = message != nullptr ? message : "";
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

void PgResultFree::operator()(pg_result* result) const { PQclear(result); }

Error PgResultError(const pg_result* result, bool connectionLost) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const std::string_view message =
      primary != nullptr ? std::string_view(primary) : FirstLine(PQresultErrorMessage(result));
  std::string_view sqlstate = state != nullptr ? std::string_view(state) : std::string_view();
  if (sqlstate.empty() && connectionLost) sqlstate = kConnectionFailure;
  return Error::FromServer(message, sqlstate);
}

Result<PgConnection> PgConnection::Open(const std::string& url) {
  // The URL is expanded first; the keywords after it win over what it says.
  const char* const keywords[] = {"dbname", "client_encoding", "fallback_application_name",
                                  nullptr};
  const char* const values[] = {url.c_str(), "UTF8", "users-server-pg", nullptr};
  PGconn* conn = PQconnectStartParams(keywords, values, 1);
  if (conn == nullptr) return std::unexpected(Error::FromServer("out of memory", kCannotConnect));
  PgConnection owned(conn);
  if (PQstatus(conn) == CONNECTION_BAD) {
    return std::unexpected(Error::FromServer(FirstLine(PQerrorMessage(conn)), kCannotConnect));
  }
  // As if the last poll had asked to wait for writing.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) {
      return std::unexpected(Error::FromServer(FirstLine(PQerrorMessage(conn)), kCannotConnect));
    }
    // The socket can change between attempts (another address of the host, say).
    if (!task::WaitReady(PQsocket(conn), status == PGRES_POLLING_WRITING)) {
      return std::unexpected(
          Error::FromServer("waiting for the database server failed", kCannotConnect));
    }
    status = PQconnectPoll(conn);
  }
  if (PQsetnonblocking(conn, 1) != 0) return std::unexpected(owned.ConnectionError());
  return owned;
}

PgConnection::~PgConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

bool PgConnection::Broken() const { return unusable_ || PQstatus(conn_) != CONNECTION_OK; }

Error PgConnection::ConnectionError() const {
  return Error::FromServer(FirstLine(PQerrorMessage(conn_)),
                           Broken() ? kConnectionFailure : std::string_view());
}

bool PgConnection::StillGood() {
  if (Broken()) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  // Nothing is due on an idle connection; whatever came is the end of it, or a notice before it.
  return PQconsumeInput(conn_) == 1 && !Broken() && ::poll(&p, 1, 0) == 0;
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

Result<void> PgConnection::Flush() {
  for (;;) {
    const int pending = PQflush(conn_);
    if (pending == 0) return {};
    if (pending < 0 || !task::WaitReady(PQsocket(conn_), true)) {
      return std::unexpected(ConnectionError());
    }
  }
}

Result<PgResult> PgConnection::Run(std::string_view sql, std::span<const Arg> args) {
  const std::string text(sql);
  int sent;
  if (args.empty()) {
    // The simple protocol: the text may hold several statements, run as one transaction.
    sent = PQsendQuery(conn_, text.c_str());
  } else {
    // Integers travel as decimal text, texts as their bytes (binary format: a NUL in a text is
    // refused by the server instead of cutting the text short).
    std::vector<std::string> numbers;
    numbers.reserve(args.size());
    std::vector<Oid> types(args.size());
    std::vector<const char*> values(args.size());
    std::vector<int> lengths(args.size());
    std::vector<int> formats(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (const auto* number = std::get_if<std::int64_t>(&args[i])) {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, *number).ptr;
        numbers.emplace_back(buf, end);
        types[i] = kInt8;
        values[i] = numbers.back().c_str();
        lengths[i] = static_cast<int>(numbers.back().size());
        formats[i] = 0;
      } else {
        const std::string_view value = std::get<std::string_view>(args[i]);
        if (value.size() > 0x3fffffff) {
          return std::unexpected(Error::Usage("sql: argument text too long"));
        }
        types[i] = kText;
        values[i] = value.data() != nullptr ? value.data() : "";
        lengths[i] = static_cast<int>(value.size());
        formats[i] = 1;
      }
    }
    sent = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(args.size()), types.data(),
                             values.data(), lengths.data(), formats.data(), 0);
  }
  if (sent != 1) return std::unexpected(ConnectionError());
  if (auto flushed = Flush(); !flushed) return std::unexpected(std::move(flushed.error()));

  // Every result must be read before the connection can take the next statement.
  PgResult last;
  std::optional<Error> failure;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (!task::WaitReady(PQsocket(conn_), false) || PQconsumeInput(conn_) != 1) {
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
        if (!failure) failure = PgResultError(result.get(), Broken());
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
  return last;
}

}  // namespace platform::sql::detail
