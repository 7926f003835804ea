#pragma once

#include "internal/controller/user_controller/user_controller.h"
#include "platform/http/mux.h"

// Registers "/users" (the collection: list, create) and "/users/" (one user by ?id=: fetch,
// update, delete) on `mux`. Any other method gets 405. `userController` must outlive the mux.
void RegisterUserRoutes(platform::http::ServeMux& mux,
                        const user_controller::UserController& userController);
