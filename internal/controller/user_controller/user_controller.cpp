#include "internal/controller/user_controller/user_controller.h"

#include <string>
#include <utility>

#include "internal/controller/user_controller/user_id.h"
#include "internal/model/user_json.h"
#include "platform/http/reply.h"
#include "platform/json/writer.h"
#include "platform/sql/error.h"

namespace user_controller {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

constexpr std::string_view kInvalidID = "Invalid ID";

// The body is rendered completely first and handed over in one write.
void SendJSON(ResponseWriter& w, std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  body.push_back('\n');
  w.Write(body);
}

// The client may try again: nothing it sent was wrong.
void Unavailable(ResponseWriter& w, const platform::sql::Error& err) {
  w.Header().Set("Retry-After", "1");
  platform::http::Error(w, err.Text(), 503);
}

void DatabaseError(ResponseWriter& w, const platform::sql::Error& err) {
  if (err.IsUnavailable()) {
    Unavailable(w, err);
    return;
  }
  platform::http::Error(w, err.Text(), 500);
}

void SendUser(ResponseWriter& w, const model::User& user) {
  std::string body;
  model::AppendJSON(body, user);
  SendJSON(w, body);
}

}  // namespace

void UserController::CreateUser(ResponseWriter& w, Request& r) const {
  model::User user;
  if (auto read = model::DecodeUser(*r.Body, user); !read) {
    platform::http::Error(w, read.error(), 400);
    return;
  }
  const auto created = UserService->CreateUser(&user);
  if (!created) {
    DatabaseError(w, created.error());
    return;
  }
  SendUser(w, **created);
}

void UserController::GetUser(ResponseWriter& w, Request& r) const {
  const auto id = UserIDFromQuery(r.RawQuery);
  if (!id) {
    platform::http::Error(w, kInvalidID, 400);
    return;
  }
  const auto user = UserService->GetUser(*id);
  if (!user) {
    if (user.error().IsUnavailable()) {
      Unavailable(w, user.error());
    } else if (user.error().IsNoRows() || !NotFoundOnlyForNoRow) {
      platform::http::Error(w, "User not found", 404);
    } else {
      platform::http::Error(w, user.error().Text(), 500);
    }
    return;
  }
  SendUser(w, *user);
}

void UserController::GetAllUsers(ResponseWriter& w, Request& r) const {
  const auto users = UserService->GetAllUsers();
  if (!users) {
    DatabaseError(w, users.error());
    return;
  }
  std::string body;
  model::AppendJSON(body, *users);
  SendJSON(w, body);
}

void UserController::UpdateUser(ResponseWriter& w, Request& r) const {
  const auto id = UserIDFromQuery(r.RawQuery);
  if (!id) {
    platform::http::Error(w, kInvalidID, 400);
    return;
  }
  model::User user;
  if (auto read = model::DecodeUser(*r.Body, user); !read) {
    platform::http::Error(w, read.error(), 400);
    return;
  }
  user.ID = *id;
  const auto updated = UserService->UpdateUser(&user);
  if (!updated) {
    DatabaseError(w, updated.error());
    return;
  }
  SendUser(w, **updated);
}

void UserController::DeleteUser(ResponseWriter& w, Request& r) const {
  const auto id = UserIDFromQuery(r.RawQuery);
  if (!id) {
    platform::http::Error(w, kInvalidID, 400);
    return;
  }
  if (const auto deleted = UserService->DeleteUser(*id); !deleted) {
    DatabaseError(w, deleted.error());
    return;
  }
  static constexpr std::pair<std::string_view, std::string_view> kMessage[] = {
      {"message", "User deleted successfully"}};
  std::string body;
  platform::json::AppendStringMap(body, kMessage);
  SendJSON(w, body);
}

std::unique_ptr<UserController> NewUserController(user_service::UserService* userService) {
  auto controller = std::make_unique<UserController>();
  controller->UserService = userService;
  return controller;
}

}  // namespace user_controller
