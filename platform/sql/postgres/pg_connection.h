#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sql/error.h"
#include "platform/sql/values.h"

struct pg_conn;
struct pg_result;

namespace platform::sql::detail {

struct PgResultFree {
  void operator()(pg_result* result) const;
};
using PgResult = std::unique_ptr<pg_result, PgResultFree>;

// One connection to a PostgreSQL server, in libpq's non-blocking mode. Every wait for the server
// (connecting, sending, awaiting the result) goes through task::WaitReady on the connection's
// socket: inside a request it parks the request's task, never its thread.
class PgConnection {
 public:
  // Connects to `url`, a libpq connection string or URI; the client encoding is always UTF-8.
  static Result<PgConnection> Open(const std::string& url);
  ~PgConnection();
  PgConnection(PgConnection&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), unusable_(other.unusable_) {}
  PgConnection& operator=(PgConnection&&) = delete;

  // Runs `sql` and returns its result (the last statement's, when `sql` holds several, which it
  // may only without arguments). Arguments are sent apart from the text, as typed parameters
  // $1, $2, ...: integers as bigint, texts as text.
  Result<PgResult> Run(std::string_view sql, std::span<const Arg> args);
  // True once the connection is lost; it cannot be used again.
  bool Broken() const;
  // For a connection that was idle: false when the server has closed it or said anything
  // meanwhile (a shutdown notice, say), so that no request is given a dead connection.
  bool StillGood();

 private:
  explicit PgConnection(pg_conn* conn) : conn_(conn) {}
  // The error of a call that failed on this connection, not from a result.
  Error ConnectionError() const;
  // The error of a connection found lost while waiting for a result.
  Error LostError();
  Result<void> Flush();

  pg_conn* conn_;
  bool unusable_ = false;
};

// The text of a server or client error: the primary message and the SQLSTATE, which libpq's own
// failures lack; a lost connection then gets 08006 (connection failure).
Error PgResultError(const pg_result* result, bool connectionLost);

}  // namespace platform::sql::detail
