#pragma once

#include "internal/controller/user_controller/user_controller.h"
#include "platform/http/route_table.h"

// Registers "/users" (the collection: list, create) and "/users/" (one user by ?id=: fetch,
// update, delete) on `table`. Any other method gets 405. `userController` must outlive the table.
void RegisterUserRoutes(platform::http::RouteTable& table,
                        const user_controller::UserController& userController);
