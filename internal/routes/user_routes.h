#pragma once

// The routes of the user register, shared by users-server and users-server-pg: which path and
// method reach which handler of the controller; any other method of a user route gets 405.

#include "internal/controller/user_controller/user_controller.h"
#include "platform/http/route_table.h"

namespace routes {

// Registers "/users" (the collection: list, create) and "/users/" (one user by ?id=: fetch,
// update, delete) on `table`. `userController` must outlive the table.
void RegisterUserRoutes(platform::http::RouteTable& table,
                        const user_controller::UserController& userController);

}  // namespace routes
