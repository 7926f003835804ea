#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/model/user.h"
#include "internal/store_error/store_error.h"
#include "platform/sql/database.h"

namespace user_repository {

// Runs the SQL of the users table, one statement per operation. Keeps no state besides the
// handle, which it neither owns nor closes, so one instance serves every request at once. It is
// the one layer that reads the SQL layer's errors: it answers with store_error's, which keep the
// SQL text and say only what the layers above act on.
class UserRepository {
 public:
  platform::sql::Database* DB;
  // Where fetches and lists run, when not on DB (a handle of standbys, say).
  platform::sql::Database* Reads = nullptr;

  // Inserts the user's name and email; the incoming ID is ignored and replaced by the new row's.
  store_error::Result<model::User*> CreateUser(model::User* user) const;
  // Fails as not found when no row has the id.
  store_error::Result<model::User> GetUser(std::int64_t id) const;
  // Every row in the engine's order; an empty table gives an empty list.
  store_error::Result<std::vector<model::User>> GetAllUsers() const;
  // At most `limit` rows in id order: the first ones, or those after the id `after`. Each page is
  // a query of its own, so a list read page by page holds no connection between pages.
  store_error::Result<std::vector<model::User>> GetUsersPage(std::optional<std::int64_t> after,
                                                             std::int64_t limit) const;
  // Writes both texts of the row named by user->ID; a missing row is not an error.
  store_error::Result<model::User*> UpdateUser(model::User* user) const;
  // A missing row is not an error.
  store_error::Result<void> DeleteUser(std::int64_t id) const;

 private:
  platform::sql::Database* ReadsFrom() const { return Reads != nullptr ? Reads : DB; }
};

// It also registers combined forms with the handle (Database::Combine), so that requests waiting
// together share one statement: of get and create on PostgreSQL, of create on SQLite.
std::unique_ptr<UserRepository> NewUserRepository(platform::sql::Database* db,
                                                  platform::sql::Database* reads = nullptr);

}  // namespace user_repository
