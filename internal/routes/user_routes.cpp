/*
 * Picks a controller handler by path and then by exact, case-sensitive method name, inside two
 * lambdas handed to the route table.
 */
#include "internal/routes/user_routes.h"

#include "platform/http/reply.h"

namespace routes {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

void MethodNotAllowed(ResponseWriter& w) { platform::http::Error(w, "Method Not Allowed", 405); }

}  // namespace

void RegisterUserRoutes(platform::http::RouteTable& table,
                        const user_controller::UserController& userController) {
  // The lambdas copy this pointer, so they keep nothing of this call's frame, only the
  // controller's address, which must stay valid as long as they can run.
  const auto* c = &userController;
  table.Handle("/users", [c](ResponseWriter& w, Request& r) {
    if (r.Method == "GET") {
      c->GetAllUsers(w, r);
    } else if (r.Method == "POST") {
      c->CreateUser(w, r);
    } else {
      MethodNotAllowed(w);
    }
  });
  table.Handle("/users/", [c](ResponseWriter& w, Request& r) {
    if (r.Method == "GET") {
      c->GetUser(w, r);
    } else if (r.Method == "PUT") {
      c->UpdateUser(w, r);
    } else if (r.Method == "DELETE") {
      c->DeleteUser(w, r);
    } else {
      MethodNotAllowed(w);
    }
  });
}

}  // namespace routes
