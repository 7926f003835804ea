// PgConnection::RunAll: several statements sent before any result is read, each bounded by its own
// deadline. The rest of PgConnection is in pg_connection.cpp.
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "platform/sql/postgres/pg_connection.h"
#include "platform/sql/postgres/pg_failure.h"
#include "platform/sql/postgres/pg_params.h"

namespace platform::sql::detail {
namespace {

// Sent before a bounded call, in its transaction, with the call's deadline on the server's clock
// (microseconds since the epoch): the call's statement is then cancelled when the deadline comes
// (statement_timeout, which the server starts afresh for each statement of a pipeline), and when
// it has come already this fails (a division by zero) and the statement is skipped. Either way
// the transaction rolls back. A relative timeout would not do: the server reads a pipeline's
// statements only as it gets to them, seconds later when one before them waits for a lock.
constexpr std::string_view kBoundSql =
    "SELECT set_config('statement_timeout', (least(ceil(d), 2147483647) / (d > 0)::int)::bigint"
    "::text, true) FROM (SELECT ($1::bigint - extract(epoch FROM clock_timestamp()) * 1000000) "
    "/ 1000 AS d) AS t";
// The same with a short lock wait ($2, milliseconds) for the call; and the lock wait alone, for a
// call without a deadline.
constexpr std::string_view kBoundLockSql =
    "SELECT set_config('statement_timeout', (least(ceil(d), 2147483647) / (d > 0)::int)::bigint"
    "::text, true), set_config('lock_timeout', $2::bigint::text, true) FROM (SELECT ($1::bigint "
    "- extract(epoch FROM clock_timestamp()) * 1000000) / 1000 AS d) AS t";
constexpr std::string_view kLockSql = "SELECT set_config('lock_timeout', $1::bigint::text, true)";
constexpr std::string_view kClockSql =
    "SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint";
constexpr std::string_view kCancelled = "57014";
constexpr std::string_view kDeadlineCame = "22012";  // the bound's division by zero
constexpr std::string_view kLockNotAvailable = "55P03";
// What the clock's reading cannot tell (its resolution, the moment between the reading and the
// server's own check), and the time this process may take to read an answer that has come and
// hand it on, on a busy machine.
constexpr std::int64_t kClockSlackUs = 2000;
// Round trips timed to learn the clock: the fastest gives the offset, the slowest how long an
// answer may take to come back. One more goes first and is not timed: a fresh server process
// reads its caches on its first statement, which is no part of the link's round trip.
constexpr int kClockSamples = 3;
// The link may change (a route, a load): the clock and the round trip are learnt again this often.
constexpr std::chrono::seconds kClockLifetime{30};

std::int64_t Micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool Bounded(const PgCall& call) {
  return call.bounded && call.deadline != task::kNoDeadline &&
         (!call.args.empty() || call.params != nullptr);
}

bool NeedsSetup(const PgCall& call) {
  return Bounded(call) ||
         (call.lockWait.count() > 0 && (!call.args.empty() || call.params != nullptr));
}

Result<void> PgConnection::LearnClock(task::Deadline deadline) {
  std::int64_t fastest = -1, slowest = 0, offset = 0;
  if (auto warm = Run(PgCall{kClockSql, {}}, deadline); !warm) {
    return std::unexpected(std::move(warm.error()));
  }
  for (int sample = 0; sample < kClockSamples; ++sample) {
    const auto before = std::chrono::system_clock::now();
    auto read = Run(PgCall{kClockSql, {}}, deadline);
    const auto after = std::chrono::system_clock::now();
    if (!read) return std::unexpected(std::move(read.error()));
    std::int64_t server = 0;
    const char* text = PQgetvalue(read->get(), 0, 0);
    const auto length = static_cast<std::size_t>(PQgetlength(read->get(), 0, 0));
    if (PQntuples(read->get()) != 1 ||
        std::from_chars(text, text + length, server).ec != std::errc()) {
      return std::unexpected(Error::Usage("sql: the server's clock could not be read"));
    }
    const std::int64_t sent = Micros(before), received = Micros(after);
    const std::int64_t trip = std::max<std::int64_t>(received - sent, 0);
    if (fastest < 0 || trip < fastest) {
      fastest = trip;
      offset = server - (sent + trip / 2);
    }
    slowest = std::max(slowest, trip);
  }
  clockOffsetUs_ = offset;
  clockErrorUs_ = fastest / 2 + 1;
  // An answer sent at the server's bound takes one way of a round trip to come back; the slowest
  // trip and the spread of the trips allow for the link's jitter.
  answerTripUs_ = slowest + (slowest - fastest);
  if (tripUs_ == 0) {
    tripUs_ = (fastest + slowest) / 2;
    tripVarUs_ = (slowest - fastest) / 2;
  }
  clockLearnt_ = std::chrono::steady_clock::now();
  clockKnown_ = true;
  return {};
}

void PgConnection::NoteTrip(std::int64_t us) {
  // As TCP smooths its round trip: an eighth of each new one, a quarter of its deviation.
  const std::int64_t deviation = us > tripUs_ ? us - tripUs_ : tripUs_ - us;
  tripVarUs_ += (deviation - tripVarUs_) / 4;
  tripUs_ += (us - tripUs_) / 8;
}

std::int64_t PgConnection::ServerTime(task::Deadline deadline) const {
  const auto left = deadline - std::chrono::steady_clock::now();
  const auto here = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
  // The answer's way back: the slowest trip timed with the clock, or the smoothed trip with four
  // deviations when the link has slowed since; never more than a quarter of the time left, so
  // that one stalled answer (a server frozen a while) does not cost the writes after it their
  // deadlines.
  const std::int64_t leftUs = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  const std::int64_t trip = std::min(std::max(answerTripUs_, tripUs_ + 4 * tripVarUs_),
                                     std::max<std::int64_t>(leftUs / 4, 0));
  return Micros(here) + clockOffsetUs_ - clockErrorUs_ - trip - kClockSlackUs;
}

Result<PgResult> PgConnection::NextResult(task::Deadline deadline) {
  while (PQisBusy(conn_) != 0) {
    const task::Ready ready = task::WaitReadyUntil(socket_, PQsocket(conn_), false, deadline);
    if (ready == task::Ready::kTimedOut) return std::unexpected(GiveUp());
    if (ready == task::Ready::kFailed || PQconsumeInput(conn_) != 1) {
      unusable_ = true;
      return std::unexpected(LostError());
    }
  }
  return PgResult(PQgetResult(conn_));
}

std::vector<Result<PgResult>> PgConnection::RunAll(std::span<const PgCall> calls,
                                                   task::Deadline deadline) {
  std::vector<std::optional<Result<PgResult>>> got(calls.size());
  RunAll(calls, deadline, [&](std::size_t i, Result<PgResult> result) {
    got[i] = std::move(result);
  });
  std::vector<Result<PgResult>> out;
  out.reserve(calls.size());
  for (auto& result : got) out.push_back(std::move(*result));
  return out;
}

void PgConnection::RunAll(std::span<const PgCall> calls, task::Deadline deadline,
                          const PgDeliver& deliver, bool againWhenLost) {
  if (calls.size() == 1 && !NeedsSetup(calls.front())) {
    deliver(0, Run(calls.front(), deadline));
    return;
  }
  auto failAll = [&](const Error& error) {
    for (std::size_t i = 0; i < calls.size(); ++i) deliver(i, std::unexpected(error));
  };
  const auto bounded = static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), Bounded));
  if (bounded > 0 &&
      (!clockKnown_ || std::chrono::steady_clock::now() - clockLearnt_ > kClockLifetime)) {
    if (auto learnt = LearnClock(deadline); !learnt) {
      failAll(learnt.error());
      return;
    }
  }
  if (PQenterPipelineMode(conn_) != 1) {
    unusable_ = true;
    failAll(ConnectionError());
    return;
  }
  cancelOnGiveUp_ = bounded < calls.size();
  struct Restore {
    bool& flag;
    ~Restore() { flag = true; }
  } restore{cancelOnGiveUp_};

  // What goes out for a call, each part answered by its results and then a null: the prepares of
  // statements new to this connection, the setup (a bound, a lock wait), the statement; then the
  // sync that ends its transaction.
  struct Part {
    enum Kind { kPrepare, kSetup, kStatement } kind;
    std::string key;  // a prepare's: forgotten unless the prepare is known to have succeeded
    bool done = false;
  };
  struct Sent {
    std::vector<Part> parts;
    std::optional<Error> error;  // refused before anything was sent for it
  };
  std::vector<Sent> sent(calls.size());
  std::optional<Error> broken;
  // The server holds its answers until a sync or a flush: a flush behind the first part makes
  // its answer come at once, so that it times a round trip (see NoteTrip below), not the wait
  // of a statement for a lock.
  bool flushAsked = false;
  auto askFlush = [&] {
    if (flushAsked || broken) return;
    flushAsked = true;
    if (PQsendFlushRequest(conn_) != 1) broken = ConnectionError();
  };
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < calls.size() && !broken; ++i) {
    const PgCall& call = calls[i];
    if (now >= call.deadline) {
      sent[i].error = DeadlinePassed("its turn to be sent to the database");
      continue;
    }
    PgParams made;
    const auto params = PgParams::Of(call.params, call.args, made);
    if (!params) {
      sent[i].error = params.error();
      continue;
    }
    const PgParams& p = **params;
    // `sql`'s name on this connection, prepared first when it is new here; nullptr (then it runs
    // unnamed) when the connection knows too many already.
    auto prepared = [&](std::string_view sql, const PgParams& with) -> const std::string* {
      std::string key = PgStatements::Key(sql, with.types.data(), with.types.size());
      const std::string* name = statements_.Find(key);
      if (name != nullptr || (name = statements_.Add(key)) == nullptr) return name;
      sent[i].parts.push_back(Part{Part::kPrepare, std::move(key)});
      if (PQsendPrepare(conn_, name->c_str(), std::string(sql).c_str(), with.Count(),
                        with.types.data()) != 1) {
        broken = ConnectionError();
      }
      askFlush();
      return name;
    };
    auto execute = [&](const std::string* name, std::string_view sql, const PgParams& with,
                       Part::Kind kind) {
      sent[i].parts.push_back(Part{kind, {}});
      const bool queued =
          name == nullptr
              ? PQsendQueryParams(conn_, std::string(sql).c_str(), with.Count(), with.types.data(),
                                  with.values.data(), with.lengths.data(), with.formats.data(),
                                  0) == 1
              : PQsendQueryPrepared(conn_, name->c_str(), with.Count(), with.values.data(),
                                    with.lengths.data(), with.formats.data(), 0) == 1;
      if (!queued) broken = ConnectionError();
      askFlush();
    };
    // The prepares come first: a setup that stops the call must not cost the connection a
    // statement that later calls of the pipeline use. Then the setup, then the call itself.
    std::optional<PgParams> setup;
    std::string_view setupSql;
    const std::string* setupName = nullptr;
    if (NeedsSetup(call)) {
      std::vector<Arg> setupArgs;
      if (Bounded(call)) setupArgs.emplace_back(ServerTime(call.deadline));
      if (call.lockWait.count() > 0) setupArgs.emplace_back(std::int64_t{call.lockWait.count()});
      setupSql = !Bounded(call) ? kLockSql : call.lockWait.count() > 0 ? kBoundLockSql : kBoundSql;
      auto made = PgParams::Make(setupArgs);
      if (!made) {
        sent[i].error = made.error();
        continue;
      }
      setup = std::move(*made);
      setupName = prepared(setupSql, *setup);
    }
    const std::string* statementName = broken ? nullptr : prepared(call.sql, p);
    if (setup && !broken) execute(setupName, setupSql, *setup, Part::kSetup);
    if (!broken) execute(statementName, call.sql, p, Part::kStatement);
    // A sync after each: every call is a transaction of its own.
    if (!broken && PQpipelineSync(conn_) != 1) broken = ConnectionError();
  }
  if (!broken) {
    if (auto flushed = Flush(deadline); !flushed) broken = std::move(flushed.error());
  }
  // The first answer of the pipeline times a round trip: it is a prepare's or a bound's, or a
  // read's, which takes the server next to nothing before it answers.
  const auto flushedAt = std::chrono::steady_clock::now();
  bool timed = false;

  // The server no longer had their statement: answered once they ran again (below).
  std::vector<std::pair<std::size_t, Error>> lost;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::vector<Part>& parts = sent[i].parts;
    auto forgetFailedPrepares = [&] {
      for (const Part& part : parts) {
        if (part.kind == Part::kPrepare && !part.done) statements_.Remove(part.key);
      }
    };
    if (sent[i].error) {
      forgetFailedPrepares();
      deliver(i, std::unexpected(std::move(*sent[i].error)));
      continue;
    }
    if (broken) {
      forgetFailedPrepares();
      deliver(i, std::unexpected(*broken));
      continue;
    }
    notices_->syncRepCancelled = false;
    PgResult last;
    PgResult failed;  // the first error
    Part::Kind failedIn = Part::kStatement;
    std::size_t at = 0;  // the part whose results come now; past the parts, the sync's
    for (bool synced = false; !synced && !broken;) {
      auto next = NextResult(deadline);
      if (!next) {
        broken = std::move(next.error());
        break;
      }
      if (!*next) {
        // A lost connection gives nothing but nulls from then on.
        if (PQstatus(conn_) != CONNECTION_OK) {
          unusable_ = true;
          broken = failed ? PgCallError(failed.get(), true, calls[i].quiet) : ConnectionError();
        } else if (++at > parts.size() + 1) {
          unusable_ = true;
          broken = Error::Usage("sql: the pipeline's results are out of step");
        }
        continue;
      }
      if (!timed) {
        timed = true;
        NoteTrip(std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - flushedAt)
                     .count());
      }
      const ExecStatusType status = PQresultStatus(next->get());
      Part* part = at < parts.size() ? &parts[at] : nullptr;
      switch (status) {
        case PGRES_PIPELINE_SYNC:
          synced = true;
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
        case PGRES_BAD_RESPONSE: {
          const char* code = PQresultErrorField(next->get(), PG_DIAG_SQLSTATE);
          // A server that turned read-only serves no more writes here.
          if (code != nullptr && std::string_view(code) == "25006") unusable_ = true;
          if (!failed) {
            failedIn = part != nullptr ? part->kind : Part::kStatement;
            failed = std::move(*next);
          }
          break;
        }
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
          if (part != nullptr) {
            part->done = true;
            if (part->kind == Part::kStatement) last = std::move(*next);
          }
          break;
        case PGRES_PIPELINE_ABORTED:
          break;
        default:
          unusable_ = true;
          broken = Error::Usage(std::string("sql: unsupported result ") + PQresStatus(status));
      }
    }
    forgetFailedPrepares();
    if (broken) {
      deliver(i, std::unexpected(*broken));
      continue;
    }
    if (failed) {
      const char* code = PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
      const std::string_view state = code != nullptr ? code : "";
      // The bound found the deadline passed, or cancelled the statement when it came: rolled
      // back, never to run.
      if (Bounded(calls[i]) &&
          (state == kCancelled || (failedIn == Part::kSetup && state == kDeadlineCame))) {
        deliver(i, std::unexpected(DeadlinePassed("the database server's reply")));
        continue;
      }
      // Its short lock wait ended: rolled back, to run again without it.
      if (calls[i].lockWait.count() > 0 && failedIn == Part::kStatement &&
          state == kLockNotAvailable) {
        deliver(i, std::unexpected(LockWaitEnded()));
        continue;
      }
      Error error = PgCallError(failed.get(), Broken(), calls[i].quiet);
      if (state == kNoSuchStatement && againWhenLost) {
        lost.emplace_back(i, std::move(error));
      } else {
        deliver(i, std::unexpected(std::move(error)));
      }
    } else if (!last) {
      deliver(i, std::unexpected(Error::Usage("sql: the statement gave no result")));
    } else if (notices_->syncRepCancelled) {
      deliver(i, std::unexpected(CommitNotReplicated()));
    } else {
      deliver(i, std::move(last));
    }
  }
  if (broken || PQexitPipelineMode(conn_) != 1) {
    unusable_ = true;
    for (auto& [i, error] : lost) deliver(i, std::unexpected(std::move(error)));
    return;
  }
  // Those statements did not run (the server lost them, or their prepare earlier in the
  // pipeline failed): prepared afresh, each runs once more, alone.
  if (!lost.empty()) statements_.Clear();
  for (auto& [i, error] : lost) {
    RunAll(std::span(&calls[i], 1), deadline,
           [&, i](std::size_t, Result<PgResult> result) { deliver(i, std::move(result)); }, false);
  }
}

}  // namespace platform::sql::detail
