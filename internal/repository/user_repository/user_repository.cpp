#include "internal/repository/user_repository/user_repository.h"

#include <utility>

#include "platform/console/console.h"

namespace user_repository {

using platform::sql::Result;

Result<model::User*> UserRepository::CreateUser(model::User* user) const {
  auto stmt = DB->Prepare("INSERT INTO users (name, email) VALUES (?, ?)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The id comes from this execution on its own connection, never from a later query, so
  // concurrent creates cannot see each other's ids.
  auto executed = stmt->Exec(user->Name, user->Email);
  if (!executed) return std::unexpected(std::move(executed.error()));
  auto id = executed->LastInsertId();
  if (!id) return std::unexpected(std::move(id.error()));
  user->ID = *id;
  return user;
}

Result<model::User> UserRepository::GetUser(std::int64_t id) const {
  model::User user;
  auto scanned = DB->QueryRow("SELECT id, name, email FROM users WHERE id = ?", id)
                     .Scan(user.ID, user.Name, user.Email);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return user;
}

Result<std::vector<model::User>> UserRepository::GetAllUsers() const {
  auto rows = DB->Query("SELECT id, name, email FROM users");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<model::User> users;
  while (rows->Next()) {
    model::User user;
    if (auto scanned = rows->Scan(user.ID, user.Name, user.Email); !scanned) {
      // A row written by other software (NULL text) fails this request only; the line in the
      // log is for the operator, the error goes back to the client.
      platform::console::Log(scanned.error().Text());
      return std::unexpected(std::move(scanned.error()));
    }
    users.push_back(std::move(user));
  }
  // A failed step must not pass for the end of the list.
  if (auto err = rows->Err()) return std::unexpected(std::move(*err));
  return users;
}

Result<model::User*> UserRepository::UpdateUser(model::User* user) const {
  auto stmt = DB->Prepare("UPDATE users SET name = ?, email = ? WHERE id = ?");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto executed = stmt->Exec(user->Name, user->Email, user->ID); !executed) {
    return std::unexpected(std::move(executed.error()));
  }
  return user;
}

Result<void> UserRepository::DeleteUser(std::int64_t id) const {
  auto stmt = DB->Prepare("DELETE FROM users WHERE id = ?");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto executed = stmt->Exec(id); !executed) return std::unexpected(std::move(executed.error()));
  return {};
}

std::unique_ptr<UserRepository> NewUserRepository(platform::sql::Database* db) {
  return std::make_unique<UserRepository>(UserRepository{db});
}

}  // namespace user_repository
