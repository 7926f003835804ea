#include "internal/controller/user_controller/user_controller.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/controller/user_controller/user_id.h"
#include "internal/model/user_json.h"
#include "platform/http/reply.h"
#include "platform/json/writer.h"

namespace user_controller {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using ErrorKind = user_service::Error::Kind;

constexpr std::string_view kInvalidID = "Invalid ID";

// The body is rendered completely first and handed over in one write.
void SendJSON(ResponseWriter& w, std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  body.push_back('\n');
  w.Write(body);
}

// The client may try again: nothing it sent was wrong.
void ReplyUnavailable(ResponseWriter& w, const user_service::Error& err) {
  w.Header().Set("Retry-After", "1");
  platform::http::Error(w, err.Text(), 503);
}

// The reply to a failed operation other than fetching one user, which decides its 404 itself.
void ReplyFailure(ResponseWriter& w, const user_service::Error& err) {
  switch (err.GetKind()) {
    case ErrorKind::kUnavailable:
      ReplyUnavailable(w, err);
      return;
    case ErrorKind::kNotFound:  // only a fetch tells a missing row from other failures
    case ErrorKind::kFailed:
      platform::http::Error(w, err.Text(), 500);
      return;
  }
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
    ReplyFailure(w, created.error());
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
    switch (user.error().GetKind()) {
      case ErrorKind::kUnavailable:
        ReplyUnavailable(w, user.error());
        break;
      case ErrorKind::kNotFound:
        platform::http::Error(w, "User not found", 404);
        break;
      case ErrorKind::kFailed:
        if (NotFoundOnlyForNoRow) {
          platform::http::Error(w, user.error().Text(), 500);
        } else {
          platform::http::Error(w, "User not found", 404);
        }
        break;
    }
    return;
  }
  SendUser(w, *user);
}

void UserController::GetAllUsers(ResponseWriter& w, Request& r) const {
  if (ListPageSize > 0) {
    StreamAllUsers(w);
    return;
  }
  const auto users = UserService->GetAllUsers();
  if (!users) {
    ReplyFailure(w, users.error());
    return;
  }
  std::string body;
  model::AppendJSON(body, *users);
  SendJSON(w, body);
}

// The same bytes as the whole list, in pieces: memory stays one page deep, and no database
// connection is held while a slow client takes a page. Keyset pages give every row that exists
// throughout the transfer exactly once, in id order.
void UserController::StreamAllUsers(ResponseWriter& w) const {
  std::optional<std::int64_t> after;
  std::string piece;
  for (;;) {
    const auto page = UserService->GetUsersPage(after, ListPageSize);
    if (!page) {
      if (!after) {
        ReplyFailure(w, page.error());
      } else {
        // Part of the list is out already: cut the reply rather than end it as if whole.
        w.Abandon();
      }
      return;
    }
    piece.clear();
    for (const model::User& user : *page) {
      piece.push_back(after || &user != page->data() ? ',' : '[');
      model::AppendJSON(piece, user);
    }
    const bool last = static_cast<std::int64_t>(page->size()) < ListPageSize;
    if (last) piece.append(!after && page->empty() ? "null\n" : "]\n");
    if (!after) w.Header().Set("Content-Type", "application/json");
    if (!w.Write(piece) || last) return;
    after = page->back().ID;
  }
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
    ReplyFailure(w, updated.error());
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
    ReplyFailure(w, deleted.error());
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
