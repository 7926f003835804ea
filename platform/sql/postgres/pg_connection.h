#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sql/error.h"
#include "platform/sql/postgres/pg_connect_plan.h"
#include "platform/sql/postgres/pg_hung_hosts.h"
#include "platform/sql/postgres/pg_statements.h"
#include "platform/sql/values.h"
#include "platform/task/suspend.h"

struct pg_conn;
struct pg_result;

namespace platform::sql::detail {

struct PgResultFree {
  void operator()(pg_result* result) const;
};
using PgResult = std::unique_ptr<pg_result, PgResultFree>;

struct PgParams;

// One statement with arguments, for PgConnection::RunAll.
struct PgCall {
  std::string_view sql;
  std::span<const Arg> args;
  // Parameters made already (a combined statement's arrays), used instead of `args`.
  const PgParams* params = nullptr;
  // A failure of the statement itself is neither logged nor counted: its calls run again alone
  // and report their own (see PgCombiner). Unavailable errors are reported as always.
  bool quiet = false;
  // Nothing is sent for the call once this has passed.
  task::Deadline deadline = task::kNoDeadline;
  // The call may change data: the server itself stops it at `deadline` and rolls it back, so that
  // a write answered "timed out" is never applied later, whatever waited in the server's input or
  // for a lock meanwhile. (The commit itself, once begun, is not stopped.)
  bool bounded = false;
  // When above zero, the call waits at most this long for a lock (lock_timeout, in its own
  // transaction); past it, it fails with LockWaitEnded() having changed nothing. For a statement
  // that should give way rather than hold others up: it runs again, patiently, on its own.
  std::chrono::milliseconds lockWait{0};
};

// True when the server is to stop `call` at its deadline: a bounded call with a deadline and with
// arguments (a text without them may hold several statements, and runs unbounded).
bool Bounded(const PgCall& call);
// True when `call` needs a statement of its own in its transaction before it: a bound, or a short
// lock wait (calls with arguments only).
bool NeedsSetup(const PgCall& call);

// Takes a call's result as soon as it is known, by the call's index; each index once.
using PgDeliver = std::function<void(std::size_t index, Result<PgResult> result)>;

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
  // Tries the plan's hosts in order, those `hung` lately last, all within `deadline`: each within
  // connect_timeout and its share of the time left, so that a host that does not answer leaves
  // time for the next. Host names are looked up off the calling thread. The client encoding is
  // always UTF-8.
  static std::expected<PgConnection, PgConnectFailure> Open(const PgConnectPlan& plan,
                                                            PgHungHosts& hung,
                                                            task::Deadline deadline);
  ~PgConnection();
  PgConnection(PgConnection&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)),
        notices_(std::move(other.notices_)),
        statements_(std::move(other.statements_)),
        unusable_(other.unusable_),
        clockKnown_(other.clockKnown_),
        clockOffsetUs_(other.clockOffsetUs_),
        clockErrorUs_(other.clockErrorUs_),
        answerTripUs_(other.answerTripUs_),
        tripUs_(other.tripUs_),
        tripVarUs_(other.tripVarUs_),
        clockLearnt_(other.clockLearnt_),
        replayed_(other.replayed_),
        cancelOnGiveUp_(other.cancelOnGiveUp_),
        socket_(std::move(other.socket_)) {}
  PgConnection& operator=(PgConnection&&) = delete;

  // Runs `sql` and returns its result (the last statement's, when `sql` holds several, which it
  // may only without arguments). Arguments are sent apart from the text, as typed parameters
  // $1, $2, ...: integers as bigint, texts as text; such a statement is prepared on the connection
  // the first time and only run after that. Past `deadline` the connection is given up
  // (it is Broken() after) and the error is unavailable. A commit whose wait for a synchronous
  // standby the server cancelled is an unavailable error, not a success.
  Result<PgResult> Run(std::string_view sql, std::span<const Arg> args, task::Deadline deadline) {
    return Run(PgCall{sql, args}, deadline);
  }
  Result<PgResult> Run(const PgCall& call, task::Deadline deadline);
  // Runs each call as Run would, but sends them all before reading any result (libpq's pipeline
  // mode): one write and one wait for all of them. Each is its own transaction; one failing does
  // not fail the others. Each result goes to `deliver` as soon as it is read, so that a call is
  // answered when it is done, not when the last of them is. A call whose own deadline passed
  // before it was sent, or that the server stopped at its deadline (PgCall::bounded), certainly
  // did not run: its error is TimedOut(). Defined in pg_pipeline.cpp.
  void RunAll(std::span<const PgCall> calls, task::Deadline deadline, const PgDeliver& deliver) {
    RunAll(calls, deadline, deliver, true);
  }
  // The same, the results in the order of `calls`.
  std::vector<Result<PgResult>> RunAll(std::span<const PgCall> calls, task::Deadline deadline);
  // True once the connection is lost, or left in a state it cannot be used in again.
  bool Broken() const;
  // For a connection that was idle: false when the server has closed it or said anything
  // meanwhile (a shutdown notice, say), so that no request is given a dead connection.
  bool StillGood();

  // On a standby: how far it had replayed the primary's WAL (bytes from 0/0) when last asked on
  // this connection. Replay only moves forward while the server runs, and a restart ends the
  // connection, so what was seen here holds for every later statement here.
  std::uint64_t Replayed() const { return replayed_; }
  void SawReplayed(std::uint64_t position) { replayed_ = std::max(replayed_, position); }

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
  // Sends what was queued and reads every result of it; the last one, or the first failure (its
  // SQLSTATE in failedState_).
  Result<PgResult> Collect(task::Deadline deadline, bool quiet = false);
  // The next result of a pipeline (null between statements), waiting for it as needed.
  Result<PgResult> NextResult(task::Deadline deadline);
  Error GiveUp();
  void RunAll(std::span<const PgCall> calls, task::Deadline deadline, const PgDeliver& deliver,
              bool againWhenLost);
  // Learns how far the server's clock is from ours, once per connection, for bounded calls.
  Result<void> LearnClock(task::Deadline deadline);
  // Takes one measured round trip into tripUs_ and tripVarUs_.
  void NoteTrip(std::int64_t us);
  // `deadline` on the server's clock, in microseconds since the epoch, early by the uncertainty
  // of LearnClock and by the time an answer takes to come back: what the server does before it
  // is known here before the deadline.
  std::int64_t ServerTime(task::Deadline deadline) const;

  pg_conn* conn_;
  std::unique_ptr<Notices> notices_;
  PgStatements statements_;
  std::string failedState_;
  bool unusable_ = false;
  bool clockKnown_ = false;
  std::int64_t clockOffsetUs_ = 0;  // the server's clock minus ours
  std::int64_t clockErrorUs_ = 0;   // how far the offset may be off
  std::int64_t answerTripUs_ = 0;   // how long an answer took at most when the clock was learnt
  // The round trip as every pipeline's first answer measures it, smoothed, and its mean
  // deviation: a link that slows down is allowed for from its next answer on.
  std::int64_t tripUs_ = 0;
  std::int64_t tripVarUs_ = 0;
  std::chrono::steady_clock::time_point clockLearnt_{};
  std::uint64_t replayed_ = 0;
  bool cancelOnGiveUp_ = true;  // see GiveUp
  // The socket stays registered with the event loop between waits; forgotten before it closes.
  task::Watched socket_;
};

// The text of a server or client error: the primary message and the SQLSTATE, which libpq's own
// failures lack; a lost connection then gets 08006 (connection failure). Logged; see Failure.
Error PgResultError(const pg_result* result, bool connectionLost);
// The same, but not logged when the server had lost the prepared statement: it is prepared again
// and nobody sees that error.
Error PgRunError(const pg_result* result, bool connectionLost);
// PgRunError, or for a quiet call (PgCall::quiet) the error of a failed statement unreported.
Error PgCallError(const pg_result* result, bool connectionLost, bool quiet);

}  // namespace platform::sql::detail
