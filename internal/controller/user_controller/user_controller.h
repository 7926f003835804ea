#pragma once

#include <memory>

#include "internal/service/user_service/user_service.h"
#include "platform/http/handler.h"

namespace user_controller {

// The HTTP face of the user register: each handler turns one request into one service call and
// one reply (JSON on success, a plain-text error otherwise). The user id comes from the query
// parameter "id", never from the path. A database that cannot serve now answers 503 with
// Retry-After, whatever the operation.
class UserController {
 public:
  user_service::UserService* UserService = nullptr;
  // A fetch answers 404 only when no row has the id, 500 for other database errors (users-server
  // answers 404 for any failure of a fetch).
  bool NotFoundOnlyForNoRow = false;

  void CreateUser(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void GetUser(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void GetAllUsers(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void UpdateUser(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void DeleteUser(platform::http::ResponseWriter& w, platform::http::Request& r) const;
};

std::unique_ptr<UserController> NewUserController(user_service::UserService* userService);

}  // namespace user_controller
