/*
 * Builds a service that only points to its repository, which must therefore outlive it.
 */
#include "internal/service/user_service/user_service.h"

namespace user_service {

std::unique_ptr<UserService> NewUserService(user_repository::UserRepository* userRepo) {
  auto service = std::make_unique<UserService>();
  service->UserRepo = userRepo;
  return service;
}

}  // namespace user_service
