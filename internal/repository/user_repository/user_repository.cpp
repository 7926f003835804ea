#include "internal/repository/user_repository/user_repository.h"

#include <string_view>
#include <utility>

#include "platform/console/console.h"

namespace user_repository {

using store_error::Result;

namespace {

// The SQL layer's error as the layers above read it: its text unchanged, and of its kinds only
// the ones they act on.
std::unexpected<store_error::Error> Failure(const platform::sql::Error& err) {
  using Kind = store_error::Error::Kind;
  const Kind kind = err.IsNoRows()        ? Kind::kNotFound
                    : err.IsUnavailable() ? Kind::kUnavailable
                                          : Kind::kFailed;
  return std::unexpected(store_error::Error(kind, err.Text()));
}

// The statements of the five operations, per SQL dialect. They differ only in their markers and
// in create's RETURNING clause, which gives PostgreSQL's new id from the insert itself (the
// engine keeps no last-insert id): the operations themselves run the same way on both.
struct Statements {
  std::string_view create, get, list, update, remove;
  // A list in pages by id (keyset): the first page, and the page after a given id.
  std::string_view firstPage, pageAfter;
};

constexpr Statements kSqlite{
    "INSERT INTO users (name, email) VALUES (?, ?)",
    "SELECT id, name, email FROM users WHERE id = ?",
    "SELECT id, name, email FROM users",
    "UPDATE users SET name = ?, email = ? WHERE id = ?",
    "DELETE FROM users WHERE id = ?",
    "SELECT id, name, email FROM users ORDER BY id LIMIT ?",
    "SELECT id, name, email FROM users WHERE id > ? ORDER BY id LIMIT ?",
};

constexpr Statements kPostgres{
    "INSERT INTO users (name, email) VALUES ($1, $2) RETURNING id",
    "SELECT id, name, email FROM users WHERE id = $1",
    // The engine's order: PostgreSQL promises none without ORDER BY; the SQLite file gives rowid
    // order, and lists here keep that.
    "SELECT id, name, email FROM users ORDER BY id",
    "UPDATE users SET name = $1, email = $2 WHERE id = $3",
    "DELETE FROM users WHERE id = $1",
    "SELECT id, name, email FROM users ORDER BY id LIMIT $1",
    "SELECT id, name, email FROM users WHERE id > $1 ORDER BY id LIMIT $2",
};

// Forms of get and create that serve many waiting requests in one statement (Database::Combine):
// one statement for many ids, one insert and one commit for many users. Each id is looked up by
// the primary key on its own: the LIMIT keeps the planner from joining the ids to a scan of the
// whole table, which a plan made while the table was small would go on doing as it grows.
// A create whose e-mail is taken is skipped rather than failing the insert, so the others keep
// their one commit; the driver runs it alone, for its own error. The values tell which row is
// whose.
constexpr std::string_view kPostgresGetMany =
    "SELECT u.id, u.name, u.email FROM unnest($1::bigint[]) AS k(id) CROSS JOIN LATERAL "
    "(SELECT id, name, email FROM users WHERE users.id = k.id LIMIT 1) AS u";
constexpr std::string_view kPostgresCreateMany =
    "INSERT INTO users (name, email) SELECT * FROM unnest($1::text[], $2::text[]) "
    "ON CONFLICT DO NOTHING RETURNING id, name, email";

// Creates waiting for the file's one writer together go in one insert: one commit, so one round
// of disk syncs, for them all, where the syncs and not the statements bound how many creates a
// second the file takes. Rowid is the id the single insert reports; the values tell which row is
// whose. As above, a create whose e-mail is taken is skipped and then runs alone.
constexpr std::string_view kSqliteCreateMany =
    "INSERT INTO users (name, email) VALUES (?, ?) ON CONFLICT DO NOTHING "
    "RETURNING rowid, name, email";

const Statements& For(const platform::sql::Database* db) {
  return db->DriverName() == "postgres" ? kPostgres : kSqlite;
}

}  // namespace

Result<model::User*> UserRepository::CreateUser(model::User* user) const {
  auto stmt = DB->Prepare(For(DB).create);
  if (!stmt) return Failure(stmt.error());
  // The id comes from this execution on its own connection, never from a later query, so
  // concurrent creates cannot see each other's ids.
  auto executed = stmt->Exec(user->Name, user->Email);
  if (!executed) return Failure(executed.error());
  auto id = executed->LastInsertId();
  if (!id) return Failure(id.error());
  user->ID = *id;
  return user;
}

Result<model::User> UserRepository::GetUser(std::int64_t id) const {
  model::User user;
  auto scanned = ReadsFrom()->QueryRow(For(DB).get, id)
                     .Scan(user.ID, user.Name, user.Email);
  if (!scanned) return Failure(scanned.error());
  return user;
}

namespace {

Result<std::vector<model::User>> ReadUsers(platform::sql::Result<platform::sql::Rows> rows) {
  if (!rows) return Failure(rows.error());
  std::vector<model::User> users;
  while (rows->Next()) {
    model::User user;
    if (auto scanned = rows->Scan(user.ID, user.Name, user.Email); !scanned) {
      // A row written by other software (NULL text) fails this request only; the line in the
      // log is for the operator, the error goes back to the client.
      platform::console::Log(scanned.error().Text());
      return Failure(scanned.error());
    }
    users.push_back(std::move(user));
  }
  // A failed step must not pass for the end of the list.
  if (auto err = rows->Err()) return Failure(*err);
  return users;
}

}  // namespace

Result<std::vector<model::User>> UserRepository::GetAllUsers() const {
  return ReadUsers(ReadsFrom()->Query(For(DB).list));
}

Result<std::vector<model::User>> UserRepository::GetUsersPage(std::optional<std::int64_t> after,
                                                              std::int64_t limit) const {
  if (after) return ReadUsers(ReadsFrom()->Query(For(DB).pageAfter, *after, limit));
  return ReadUsers(ReadsFrom()->Query(For(DB).firstPage, limit));
}

Result<model::User*> UserRepository::UpdateUser(model::User* user) const {
  auto stmt = DB->Prepare(For(DB).update);
  if (!stmt) return Failure(stmt.error());
  if (auto executed = stmt->Exec(user->Name, user->Email, user->ID); !executed) {
    return Failure(executed.error());
  }
  return user;
}

Result<void> UserRepository::DeleteUser(std::int64_t id) const {
  auto stmt = DB->Prepare(For(DB).remove);
  if (!stmt) return Failure(stmt.error());
  if (auto executed = stmt->Exec(id); !executed) return Failure(executed.error());
  return {};
}

std::unique_ptr<UserRepository> NewUserRepository(platform::sql::Database* db,
                                                  platform::sql::Database* reads) {
  if (db->DriverName() == "postgres") {
    db->Combine(kPostgres.get, kPostgresGetMany, platform::sql::Combining::kRowByKey);
    db->Combine(kPostgres.create, kPostgresCreateMany, platform::sql::Combining::kIdByValues);
    if (reads != nullptr) {
      reads->Combine(kPostgres.get, kPostgresGetMany, platform::sql::Combining::kRowByKey);
    }
  } else {
    db->Combine(kSqlite.create, kSqliteCreateMany, platform::sql::Combining::kValuesRowPerCall);
  }
  return std::make_unique<UserRepository>(UserRepository{db, reads});
}

}  // namespace user_repository
