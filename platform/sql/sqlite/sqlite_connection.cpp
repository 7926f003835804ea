#include "platform/sql/sqlite/sqlite_connection.h"

#include <sqlite3.h>

#include <climits>
#include <iterator>

#include "platform/sql/sqlite/sqlite_engine.h"

namespace platform::sql::detail {
namespace {

Result<sqlite3_stmt*> PrepareOne(sqlite3* conn, const char* sql, const char* end,
                                 const char** tail) {
  if (sql == nullptr) sql = end = "";
  if (end - sql > INT_MAX) return std::unexpected(Error::Usage("sql: statement text too long"));
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(conn, sql, static_cast<int>(end - sql), &stmt, tail);
  if (rc != SQLITE_OK) {
    Error err = EngineError(rc, conn);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(err));
  }
  return stmt;
}

}  // namespace

bool OnlySeparators(const char* p, const char* end) {
  for (; p != end; ++p) {
    if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' &&
        *p != '\v') {
      return false;
    }
  }
  return true;
}

Connection::Connection(sqlite3* handle) : handle_(handle) {
  sqlite3_set_authorizer(handle_, &Connection::Authorize, this);
}

Connection::~Connection() {
  DropKept();
  sqlite3_close_v2(handle_);
}

// Allows everything; it only notes, while a statement is prepared, whether it changes the schema
// (or what its names resolve to: attach, detach, pragmas).
int Connection::Authorize(void* self, int action, const char*, const char*, const char*,
                          const char*) {
  switch (action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      break;
    default:
      static_cast<Connection*>(self)->changesSchema_ = true;
  }
  return SQLITE_OK;
}

// A kept statement fails, when its table is gone, on its first step, where a fresh one fails
// when prepared, in the call itself. So whenever this connection may have read a changed schema,
// the statements it keeps are dropped, and the next calls prepare theirs anew.
Result<Stmt> Connection::Prepare(std::string_view sql, const char** tail) {
  const char* const end = sql.data() + sql.size();
  for (auto kept = kept_.rbegin(); kept != kept_.rend(); ++kept) {
    if (kept->text != sql) continue;
    Stmt stmt(this, kept->stmt, std::move(kept->text), kept->reprepares);
    kept_.erase(std::next(kept).base());
    *tail = end;
    return stmt;
  }
  changesSchema_ = false;
  auto prepared = PrepareOne(handle_, sql.data(), end, tail);
  if (!prepared) {
    // A failed prepare reads the file's schema again when it changed.
    DropKept();
    return std::unexpected(std::move(prepared.error()));
  }
  // Only a text of one statement is kept: a kept one must be all of its text.
  std::string key;
  if (*prepared != nullptr && !changesSchema_ && OnlySeparators(*tail, end)) key.assign(sql);
  return Stmt(this, *prepared, std::move(key), 0);
}

// Reset, a statement holds no lock; its bindings cleared, no pointer into a caller's texts.
void Connection::GiveBack(sqlite3_stmt* stmt, std::string text, int reprepares) {
  const int rc = sqlite3_reset(stmt) & 0xff;  // the last step's error, if it failed
  const int now = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  // The engine prepares a statement again by itself when it finds the schema changed by another
  // connection, and fails the step when that fails (its table gone, say).
  const bool failed = rc == SQLITE_ERROR || rc == SQLITE_SCHEMA;
  if (failed || now != reprepares || changesSchema_) DropKept();
  changesSchema_ = false;
  if (failed || text.empty()) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_clear_bindings(stmt);
  if (kept_.size() == kMaxKept) {
    sqlite3_finalize(kept_.front().stmt);
    kept_.erase(kept_.begin());
  }
  kept_.push_back(Kept{std::move(text), stmt, now});
}

void Connection::DropKept() {
  for (const Kept& kept : kept_) sqlite3_finalize(kept.stmt);
  kept_.clear();
}

void Stmt::Release() {
  if (stmt_ != nullptr) owner_->GiveBack(std::exchange(stmt_, nullptr), std::move(text_), reprepares_);
  owner_ = nullptr;
}

}  // namespace platform::sql::detail
