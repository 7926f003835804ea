// PgConnection::RunAll: several statements sent before any result is read.
#include <libpq-fe.h>

#include <optional>
#include <string>

#include "platform/sql/postgres/pg_failure.h"
#include "platform/sql/postgres/pg_connection.h"
#include "platform/sql/postgres/pg_params.h"

namespace platform::sql::detail {

Result<PgResult> PgConnection::NextResult(task::Deadline deadline) {
  while (PQisBusy(conn_) != 0) {
    const task::Ready ready = task::WaitReadyUntil(PQsocket(conn_), false, deadline);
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
  std::vector<Result<PgResult>> out;
  out.reserve(calls.size());
  if (calls.size() == 1 || PQenterPipelineMode(conn_) != 1) {
    for (const PgCall& call : calls) out.push_back(Run(call, deadline));
    return out;
  }
  // Each call: whether it is prepared here first, and its statement's key (kept on success only).
  struct Sent {
    std::string key;
    bool prepares = false;
    std::optional<Error> error;  // refused before anything was sent for it
  };
  std::vector<Sent> sent(calls.size());
  std::optional<Error> broken;
  for (std::size_t i = 0; i < calls.size() && !broken; ++i) {
    PgParams made;
    const auto params = PgParams::Of(calls[i].params, calls[i].args, made);
    if (!params) {
      sent[i].error = params.error();
      continue;
    }
    const PgParams& p = **params;
    sent[i].key = PgStatements::Key(calls[i].sql, p.types.data(), p.types.size());
    const std::string* name = statements_.Find(sent[i].key);
    if (name == nullptr) {
      name = statements_.Add(sent[i].key);
      if (name == nullptr) {
        sent[i].error = Error::Usage("sql: too many statements on one connection to run together");
        continue;
      }
      sent[i].prepares = true;
      if (PQsendPrepare(conn_, name->c_str(), std::string(calls[i].sql).c_str(), p.Count(),
                        p.types.data()) != 1) {
        broken = ConnectionError();
        break;
      }
    }
    // A sync after each: every statement is a transaction of its own.
    if (PQsendQueryPrepared(conn_, name->c_str(), p.Count(), p.values.data(), p.lengths.data(),
                            p.formats.data(), 0) != 1 ||
        PQpipelineSync(conn_) != 1) {
      broken = ConnectionError();
    }
  }
  if (!broken) {
    if (auto flushed = Flush(deadline); !flushed) broken = std::move(flushed.error());
  }

  std::vector<std::size_t> lost;  // the server no longer had their statement
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (sent[i].error) {
      out.push_back(std::unexpected(std::move(*sent[i].error)));
      continue;
    }
    if (broken) {
      if (sent[i].prepares) statements_.Remove(sent[i].key);
      out.push_back(std::unexpected(*broken));
      continue;
    }
    notices_->syncRepCancelled = false;
    PgResult last;
    std::optional<Error> failure;
    std::string state;
    bool prepareFailed = false;
    // The prepare's results (when one was sent), the statement's, each ended by a null, then the
    // sync; after an error, the rest up to the sync comes as "aborted".
    int step = sent[i].prepares ? 0 : 1;
    for (bool synced = false; !synced && !broken;) {
      auto next = NextResult(deadline);
      if (!next) {
        broken = std::move(next.error());
        break;
      }
      if (!*next) {
        if (++step > 3) {
          unusable_ = true;
          broken = Error::Usage("sql: the pipeline's results are out of step");
        }
        continue;
      }
      const ExecStatusType status = PQresultStatus(next->get());
      switch (status) {
        case PGRES_PIPELINE_SYNC:
          synced = true;
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
        case PGRES_BAD_RESPONSE:
          if (!failure) {
            failure = PgCallError(next->get(), Broken(), calls[i].quiet);
            const char* code = PQresultErrorField(next->get(), PG_DIAG_SQLSTATE);
            state = code != nullptr ? code : "";
            prepareFailed = step == 0;
          }
          // A server that turned read-only serves no more writes here.
          if (state == "25006") unusable_ = true;
          break;
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
          if (step == 1) last = std::move(*next);
          break;
        case PGRES_PIPELINE_ABORTED:
          break;
        default:
          unusable_ = true;
          broken = Error::Usage(std::string("sql: unsupported result ") + PQresStatus(status));
      }
    }
    if (sent[i].prepares && (prepareFailed || broken)) statements_.Remove(sent[i].key);
    if (broken) {
      out.push_back(std::unexpected(*broken));
    } else if (failure) {
      if (state == kNoSuchStatement) lost.push_back(i);
      out.push_back(std::unexpected(std::move(*failure)));
    } else if (!last) {
      out.push_back(std::unexpected(Error::Usage("sql: the statement gave no result")));
    } else if (notices_->syncRepCancelled) {
      out.push_back(std::unexpected(CommitNotReplicated()));
    } else {
      out.push_back(std::move(last));
    }
  }
  if (broken) {
    unusable_ = true;
    return out;
  }
  if (PQexitPipelineMode(conn_) != 1) {
    unusable_ = true;
    return out;
  }
  // Those statements did not run: prepared afresh, they run once more, alone.
  if (!lost.empty()) {
    statements_.Clear();
    for (const std::size_t i : lost) out[i] = Run(calls[i], deadline);
  }
  return out;
}

}  // namespace platform::sql::detail
