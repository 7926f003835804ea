#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sql/error.h"

namespace platform::sql::detail {

// The SQLSTATEs of libpq's own failures, which carry none.
inline constexpr std::string_view kCannotConnect = "08001";
inline constexpr std::string_view kConnectionFailure = "08006";

// What an unavailable database is reported as for `sqlstate` ("connection lost"), or nullopt when
// the state is an error of the statement itself (a duplicate key, say).
std::optional<std::string_view> UnavailableCause(std::string_view sqlstate);

// The error for the client of a failure with `detail` (the server's message, or libpq's, which may
// name hosts and sockets) and `sqlstate`: Error::Unavailable ("database unavailable: <cause>
// (<SQLSTATE>)", no detail) when the state means so, else the message and SQLSTATE.
Error ForClient(std::string_view detail, std::string_view sqlstate);
// One line on stderr: "postgres: <detail> (<SQLSTATE>)".
void LogFailure(std::string_view detail, std::string_view sqlstate);
// LogFailure, then ForClient.
Error Failure(std::string_view detail, std::string_view sqlstate);
// A connection that could not be made (logged already): unavailable whatever the state
// ("cannot connect" when the state names no other cause).
Error CannotConnect(std::string_view sqlstate);
// The request's deadline passed while waiting for `what`.
Error DeadlinePassed(std::string_view what);
// The error of DeadlinePassed, neither logged nor counted.
Error TimedOutUnreported();
// An error made by DeadlinePassed.
bool TimedOut(const Error& error);
// A read a standby could not serve fresh: it had not replayed as far as the read needs (or is no
// standby). Neither logged nor counted: the read goes elsewhere.
Error Behind();
bool IsBehind(const Error& error);
// A read host that is no standby of the primary: another system identifier, or not in recovery.
// Neither logged nor counted: the read goes elsewhere.
Error NotAStandby();
bool IsNotAStandby(const Error& error);
// A call's short lock wait (PgCall::lockWait) ended before it got the lock: rolled back, it runs
// again without one. Neither logged nor counted.
Error LockWaitEnded();
bool IsLockWaitEnded(const Error& error);
// A commit the server reported done while its wait for a synchronous standby was cancelled: it
// may be lost in a failover.
Error CommitNotReplicated();

// The SQLSTATE inside a message written with PQERRORS_VERBOSE ("...FATAL:  53300: sorry, ..."),
// or "".
std::string_view VerboseSqlstate(std::string_view message);

// Writes `text` to stderr as one line, control bytes as \xNN. The driver logs through here only.
void LogLine(std::string_view text);

}  // namespace platform::sql::detail
