// The user register service: users kept in ./myusers.db, served as JSON on port 8081.

#include <unistd.h>

#include <string>

#include "config/dbconfig/dbconfig.h"
#include "internal/middleware/logging/logging.h"
#include "internal/repository/user_repository/user_repository.h"
#include "internal/routes/user_routes.h"
#include "internal/service/user_service/user_service.h"
#include "platform/console/console.h"
#include "platform/http/server.h"
#include "platform/sql/sqlite/sqlite_driver.h"

int main() {
  platform::sql::sqlite::Register();
  // Ends the process itself when the database cannot be set up.
  dbconfig::InitializeDatabase();

  // These live until the process ends; nothing is torn down.
  const auto userRepo = user_repository::NewUserRepository(dbconfig::DB);
  const auto userService = user_service::NewUserService(userRepo.get());
  const auto userController = user_controller::NewUserController(userService.get());
  auto& routeTable = platform::http::Routes();
  routes::RegisterUserRoutes(routeTable, *userController);

  const auto loggedRoutes = logging::LoggingMiddleware(routeTable.AsHandler());

  platform::console::PrintLine("Server is running on port 8081");
  const std::string err = platform::http::RunServer(":8081", loggedRoutes);
  platform::console::PrintLine("Error Starting Server: " + err);
  // Connection threads may still be running; leave without tearing anything down under them.
  ::_exit(0);
}
