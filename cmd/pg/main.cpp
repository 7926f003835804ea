// The user register service with its users in PostgreSQL, so that several copies can share one
// database. Same routes, replies and request log as users-server; settings from the environment.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/main/routes.h"
#include "config/dbconfig/dbconfig.h"
#include "config/envconfig/envconfig.h"
#include "internal/middleware/logging/logging.h"
#include "internal/repository/user_repository/user_repository.h"
#include "internal/service/user_service/user_service.h"
#include "platform/console/console.h"
#include "platform/http/server.h"
#include "platform/sql/postgres/pg_driver.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      platform::console::PrintLine(envconfig::HelpText());
      return 0;
    }
    platform::console::Fatal("users-server-pg takes no arguments (settings come from the "
                             "environment; see --help)");
  }
  const auto settings = envconfig::Read([](const char* name) -> const char* { return std::getenv(name); });
  if (!settings) platform::console::Fatal(settings.error());

  platform::sql::postgres::Register();
  // Ends the process itself when the database cannot be reached or set up.
  dbconfig::InitializePostgresDatabase(
      settings->databaseUrl,
      {settings->maxOpenConns, settings->maxIdleConns, settings->dbTimeout});

  // These live until the process ends; nothing is torn down.
  const auto userRepo = user_repository::NewUserRepository(dbconfig::DB);
  const auto userService = user_service::NewUserService(userRepo.get());
  const auto userController = user_controller::NewUserController(userService.get());
  // Clients and proxies act on a 404: it must mean that no such user exists.
  userController->NotFoundOnlyForNoRow = true;
  // Lists stream: a list costs one page of memory, whatever the size of the register, and a slow
  // reader holds a database connection only for one page's query. A page is larger than the lists
  // most clients ask for, so those still take one round trip.
  userController->ListPageSize = 1000;
  auto& routes = platform::http::Routes();
  RegisterUserRoutes(routes, *userController);

  const auto loggedRoutes = logging::LoggingMiddleware(routes.AsHandler());

  // The start line names the port actually bound (USERS_ADDR may ask for port 0).
  const std::string err = platform::http::RunServer(
      settings->addr, loggedRoutes, [](std::uint16_t port) {
        platform::console::PrintLine("Server is running on port " + std::to_string(port));
      });
  platform::console::PrintLine("Error Starting Server: " + err);
  // Connection threads may still be running; leave without tearing anything down under them.
  ::_exit(1);
}
