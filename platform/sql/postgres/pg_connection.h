#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sql/error.h"
#include "platform/sql/postgres/pg_connect_plan.h"
#include "platform/sql/values.h"
#include "platform/task/suspend.h"

struct pg_conn;
struct pg_result;

namespace platform::sql::detail {

struct PgResultFree {
  void operator()(pg_result* result) const;
};
using PgResult = std::unique_ptr<pg_result, PgResultFree>;

// Why a connection could not be made.
struct PgConnectFailure {
  Error error;
  // The server refused it for having too many connections (53300).
  bool tooManyConnections = false;
};

// One connection to a PostgreSQL server, in libpq's non-blocking mode. Every wait for the server
// (connecting, sending, awaiting the result) goes through task::WaitReadyUntil on the connection's
// socket: inside a request it parks the request's task, never its thread, and gives up at the
// request's deadline. The server's notices never reach stderr raw: warnings are logged as one line.
class PgConnection {
 public:
  // Tries the plan's hosts in order, each within connect_timeout, all within `deadline`. Host
  // names are looked up off the calling thread. The client encoding is always UTF-8.
  static std::expected<PgConnection, PgConnectFailure> Open(const PgConnectPlan& plan,
                                                            task::Deadline deadline);
  ~PgConnection();
  PgConnection(PgConnection&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)),
        notices_(std::move(other.notices_)),
        unusable_(other.unusable_) {}
  PgConnection& operator=(PgConnection&&) = delete;

  // Runs `sql` and returns its result (the last statement's, when `sql` holds several, which it
  // may only without arguments). Arguments are sent apart from the text, as typed parameters
  // $1, $2, ...: integers as bigint, texts as text. Past `deadline` the connection is given up
  // (it is Broken() after) and the error is unavailable. A commit whose wait for a synchronous
  // standby the server cancelled is an unavailable error, not a success.
  Result<PgResult> Run(std::string_view sql, std::span<const Arg> args, task::Deadline deadline);
  // True once the connection is lost, or left in a state it cannot be used in again.
  bool Broken() const;
  // For a connection that was idle: false when the server has closed it or said anything
  // meanwhile (a shutdown notice, say), so that no request is given a dead connection.
  bool StillGood();

  // What the server's notices told about the statement running.
  struct Notices {
    // The server cancelled a commit's wait for its synchronous standby.
    bool syncRepCancelled = false;
  };

 private:
  PgConnection(pg_conn* conn, std::unique_ptr<Notices> notices);
  // The error of a call that failed on this connection, not from a result.
  Error ConnectionError() const;
  // The error of a connection found lost while waiting for a result.
  Error LostError();
  Result<void> Flush(task::Deadline deadline);
  Error GiveUp();

  pg_conn* conn_;
  std::unique_ptr<Notices> notices_;
  bool unusable_ = false;
};

// The text of a server or client error: the primary message and the SQLSTATE, which libpq's own
// failures lack; a lost connection then gets 08006 (connection failure). Logged; see Failure.
Error PgResultError(const pg_result* result, bool connectionLost);

}  // namespace platform::sql::detail
