#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/model/user.h"
#include "internal/repository/user_repository/user_repository.h"
#include "internal/store_error/store_error.h"

namespace user_service {

// The service's failures: not found, unavailable or failed, with the text to show. Callers read
// these and nothing of the SQL layer.
using Error = store_error::Error;
template <class T>
using Result = store_error::Result<T>;

// The business layer. It has no rules of its own yet, so every operation hands its arguments to
// the repository and its results back unchanged.
class UserService {
 public:
  user_repository::UserRepository* UserRepo = nullptr;

  Result<model::User*> CreateUser(model::User* user) const { return UserRepo->CreateUser(user); }
  Result<model::User> GetUser(std::int64_t id) const { return UserRepo->GetUser(id); }
  Result<std::vector<model::User>> GetAllUsers() const { return UserRepo->GetAllUsers(); }
  Result<std::vector<model::User>> GetUsersPage(std::optional<std::int64_t> after,
                                                std::int64_t limit) const {
    return UserRepo->GetUsersPage(after, limit);
  }
  Result<model::User*> UpdateUser(model::User* user) const { return UserRepo->UpdateUser(user); }
  Result<void> DeleteUser(std::int64_t id) const { return UserRepo->DeleteUser(id); }
};

std::unique_ptr<UserService> NewUserService(user_repository::UserRepository* userRepo);

}  // namespace user_service
