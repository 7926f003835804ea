#include "platform/sql/sqlite/sqlite_driver.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/sql/rows_by_values.h"
#include "platform/sql/sqlite/sqlite_cursor.h"
#include "platform/sql/sqlite/sqlite_engine.h"
#include "platform/task/suspend.h"

namespace platform::sql::detail {
namespace {

Error ArgumentCountError(std::size_t expected, std::size_t got) {
  return Error::Usage("sql: the statement takes " + std::to_string(expected) +
                      " arguments, not " + std::to_string(got));
}

}  // namespace

Result<void> Bind(sqlite3_stmt* stmt, std::span<const Arg> args,
                  sqlite3_destructor_type lifetime) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != args.size()) {
    return std::unexpected(ArgumentCountError(static_cast<std::size_t>(expected), args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int position = static_cast<int>(i) + 1;
    int rc;
    if (const auto* number = std::get_if<std::int64_t>(&args[i])) {
      rc = sqlite3_bind_int64(stmt, position, *number);
    } else {
      const std::string_view text = std::get<std::string_view>(args[i]);
      // A null pointer would bind NULL; the empty text must stay a text.
      rc = sqlite3_bind_text64(stmt, position, text.data() != nullptr ? text.data() : "",
                               text.size(), lifetime, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return std::unexpected(EngineError(rc, sqlite3_db_handle(stmt)));
  }
  return {};
}

PoolStats SqliteDriver::Stats() const { return pool_.Stats(); }

// Two writes of ours on separate connections would meet each other's locks and one would fail at
// once; worse, the short read lock that a failing write takes first, and the schema read of every
// connection the pool has to open anew, make the running write's commit fail as well, so under a
// burst of writes almost none get through. Exec therefore runs its statements one call at a time
// on the handle's own thread, on a pooled connection, while the caller's task is parked (not its
// thread). There it also takes the write turn: in the default journal mode a commit holds the
// file's exclusive lock across its syncs, and a read of ours starting meanwhile would fail.
Result<ExecResult> SqliteDriver::Exec(std::string_view sql, std::span<const Arg> args) {
  std::optional<Result<ExecResult>> result;
  if (Gathering* gathering = GatheringFor(sql, args)) {
    // The first call to wait posts the run; those that come before it starts join it.
    task::Suspend([&](task::Resume resume) {
      std::unique_lock lock(gathering->mu);
      const bool first = gathering->waiting.empty();
      gathering->waiting.push_back(Waiting{args, &result, std::move(resume)});
      lock.unlock();
      if (first) exec_.Post([this, gathering] { RunGathered(*gathering); });
    });
  } else {
    task::RunOn(exec_, [&] { result.emplace(ExecNow(sql, args)); });
  }
  return std::move(*result);
}

void SqliteDriver::Combine(std::string_view single, std::string_view combined, Combining how) {
  if (how != Combining::kValuesRowPerCall) return;
  if (auto form = CombinedInsert::Of(single, combined)) {
    gatherings_.push_back(std::make_unique<Gathering>(single, std::move(*form)));
  }
}

SqliteDriver::Gathering* SqliteDriver::GatheringFor(std::string_view sql,
                                                    std::span<const Arg> args) {
  for (const auto& gathering : gatherings_) {
    // A call with the wrong number of arguments runs alone, to fail as it would.
    if (gathering->single == sql && gathering->form.Markers() == args.size()) {
      return gathering.get();
    }
  }
  return nullptr;
}

// On the driver's thread. Each call is answered as soon as its own statement has run.
void SqliteDriver::RunGathered(Gathering& gathering) {
  std::vector<Waiting> calls;
  {
    std::lock_guard lock(gathering.mu);
    calls.swap(gathering.waiting);
  }
  for (std::size_t from = 0; from < calls.size(); from += kMaxCombined) {
    const auto part = std::span(calls).subspan(from, std::min(kMaxCombined, calls.size() - from));
    if (part.size() > 1) ExecCombined(gathering.form, part);
    // A resumed call's result is gone with its task: note first which calls are left.
    std::vector<Waiting*> alone;
    for (Waiting& call : part) {
      if (call.result->has_value()) {
        call.resume();
      } else {
        alone.push_back(&call);
      }
    }
    // Each under its own write turn, after the others committed, as if it had come last.
    for (Waiting* call : alone) {
      call->result->emplace(ExecNow(gathering.single, call->args));
      call->resume();
    }
  }
}

// One statement, and so one commit, for the rows of all `calls`; it answers the calls it
// stored. Those it leaves unanswered run alone to get their own answer: all of them when the
// statement failed (it wrote nothing), else those whose rows it skipped (a conflict: a taken
// e-mail, say), so that one hostile call does not cost the others their shared commit.
void SqliteDriver::ExecCombined(const CombinedInsert& form, std::span<Waiting> calls) {
  WriteTurn turn(turns_);
  auto conn = pool_.Acquire();
  if (!conn) return;
  const std::string text = form.Text(calls.size());
  const char* tail = nullptr;
  auto prepared = conn->Prepare(text, &tail);
  if (!prepared || prepared->Get() == nullptr) return;
  sqlite3_stmt* const stmt = prepared->Get();
  std::vector<Arg> args;
  args.reserve(calls.size() * form.Markers());
  for (const Waiting& call : calls) args.insert(args.end(), call.args.begin(), call.args.end());
  if (!Bind(stmt, args, SQLITE_STATIC)) return;
  std::vector<ReturnedRow> rows;
  rows.reserve(calls.size());
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ReturnedRow& row = rows.emplace_back(ReturnedRow{sqlite3_column_int64(stmt, 0), {}});
    for (int column = 1; column < sqlite3_column_count(stmt); ++column) {
      switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
          row.values.emplace_back(sqlite3_column_int64(stmt, column));
          break;
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
          row.values.emplace_back(std::string(text, sqlite3_column_bytes(stmt, column)));
          break;
        }
        default:
          row.values.emplace_back(std::monostate{});
      }
    }
  }
  if (rc != SQLITE_DONE) return;
  // Committed from here: a call whose row was stored must not run again.
  std::vector<std::span<const Arg>> callArgs;
  callArgs.reserve(calls.size());
  for (const Waiting& call : calls) callArgs.push_back(call.args);
  const auto found = AssignRows(callArgs, rows);
  const bool skipped = UnmatchedWereSkipped(found, rows.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (found[i]) {
      calls[i].result->emplace(ExecResult(rows[*found[i]].id, 1));
    } else if (!skipped) {
      calls[i].result->emplace(std::unexpected(UnknownWhetherStored()));
    }
  }
}

Result<ExecResult> SqliteDriver::ExecNow(std::string_view sql, std::span<const Arg> args) {
  // Held until the statements are finalized and so committed.
  WriteTurn turn(turns_);
  auto conn = pool_.Acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  sqlite3* const handle = conn->Handle();
  const char* p = sql.data();
  const char* const end = sql.data() + sql.size();
  std::size_t used = 0;
  ExecResult result(sqlite3_last_insert_rowid(handle), 0);
  while (p != end) {
    const char* tail = end;
    auto prepared = conn->Prepare(std::string_view(p, static_cast<std::size_t>(end - p)), &tail);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    p = tail;
    sqlite3_stmt* const stmt = prepared->Get();
    if (stmt == nullptr) continue;  // only white space or a comment was left
    const std::size_t wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
    const std::size_t left = args.size() - used;
    // The last statement must take all remaining arguments; check before it changes anything.
    if (wanted > left || (wanted < left && OnlySeparators(p, end))) {
      return std::unexpected(ArgumentCountError(used + wanted, args.size()));
    }
    auto bound = Bind(stmt, args.subspan(used, wanted), SQLITE_STATIC);
    if (!bound) return std::unexpected(std::move(bound.error()));
    used += wanted;
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(EngineError(rc, handle));
    result = ExecResult(sqlite3_last_insert_rowid(handle), sqlite3_changes64(handle));
  }
  if (used != args.size()) return std::unexpected(ArgumentCountError(used, args.size()));
  return result;
}

Result<std::unique_ptr<Cursor>> SqliteDriver::Query(std::string_view sql, std::span<const Arg> args) {
  ReadTurn turn(turns_);
  auto conn = pool_.Acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  const char* tail = nullptr;
  auto prepared = conn->Prepare(sql, &tail);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (prepared->Get() != nullptr) {
    // The cursor steps after this call returns, when the caller's texts may be gone: copy them.
    auto bound = Bind(prepared->Get(), args, SQLITE_TRANSIENT);
    if (!bound) return std::unexpected(std::move(bound.error()));
  } else if (!args.empty()) {
    return std::unexpected(ArgumentCountError(0, args.size()));
  }
  return std::make_unique<SqliteCursor>(std::move(*conn), std::move(*prepared), std::move(turn));
}

}  // namespace platform::sql::detail

namespace platform::sql::sqlite {

void Register() {
  RegisterDriver("sqlite", [](std::string dataSource,
                              PoolLimits limits) -> Result<std::unique_ptr<detail::Driver>> {
    if (limits.maxOpen != 0 || limits.maxIdle != 0 || limits.timeout.count() != 0) {
      return std::unexpected(Error::Usage("sql: the sqlite driver's pool limits are fixed"));
    }
    // The engine's memory statistics put one process-wide mutex around every allocation of every
    // connection; nothing here reads them. Must precede the engine's initialization.
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
    return std::make_unique<detail::SqliteDriver>(std::move(dataSource));
  });
}

}  // namespace platform::sql::sqlite
