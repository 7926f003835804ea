// The user register service with its users in PostgreSQL, so that several copies can share one
// database. Same routes, replies and request log as users-server; settings from the environment.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/dbconfig/dbconfig.h"
#include "config/envconfig/envconfig.h"
#include "config/pgschema/pgschema.h"
#include "internal/admin/admin.h"
#include "internal/admin/database_metrics.h"
#include "internal/admin/readiness.h"
#include "internal/middleware/logging/logging.h"
#include "internal/middleware/metrics/metrics.h"
#include "internal/repository/user_repository/user_repository.h"
#include "internal/routes/user_routes.h"
#include "internal/service/user_service/user_service.h"
#include "platform/console/console.h"
#include "platform/http/server.h"
#include "platform/metrics/exposition.h"
#include "platform/metrics/process.h"
#include "platform/sql/postgres/pg_driver.h"
#include "platform/sql/postgres/pg_reads.h"

namespace {

// Opens the listening socket of `server` on `address`, or ends the process.
std::uint16_t ListenOrFail(platform::http::Server& server, std::string_view address) {
  const auto split = platform::http::SplitAddress(address);
  if (!split) platform::console::Fatal(split.error());
  const auto bound = server.Listen(split->first, split->second);
  if (!bound) platform::console::Fatal(bound.error());
  return *bound;
}

// The signals that end the process gracefully, blocked in every thread (threads inherit the mask
// of the one that makes them), so that only the thread that waits for them takes them.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// systemd's LoadCredential=pgpass:FILE hands the service a copy of the password file that only it
// can read, in $CREDENTIALS_DIRECTORY; libpq reads it through PGPASSFILE, which must be set before
// any thread starts. A PGPASSFILE set by hand, or a passfile in the URL, takes precedence.
void UseCredentialPassfile() {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || *dir == '\0' || std::getenv("PGPASSFILE") != nullptr) return;
  std::string path(dir);
  path += "/pgpass";
  if (::access(path.c_str(), F_OK) == 0) ::setenv("PGPASSFILE", path.c_str(), 1);
}

}  // namespace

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
  UseCredentialPassfile();

  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // These live until the process ends; nothing is torn down.
  auto& routeTable = platform::http::Routes();
  const auto loggedRoutes = logging::LoggingMiddleware(routeTable.AsHandler());
  const bool withAdmin = !settings->adminAddr.empty();
  metrics::RequestMetrics requestMetrics;
  // Without the admin listener nothing would read the counts: the requests are not counted.
  platform::http::Server server(withAdmin ? metrics::MetricsMiddleware(loggedRoutes, requestMetrics)
                                          : loggedRoutes);
  // Taken or bad addresses are reported before the database is reached.
  const std::uint16_t port = ListenOrFail(server, settings->addr);
  admin::Probes probes;
  std::unique_ptr<platform::http::Server> adminServer;
  std::uint16_t adminPort = 0;
  if (withAdmin) {
    adminServer = std::make_unique<platform::http::Server>(admin::AdminHandler(probes), 1);
    adminPort = ListenOrFail(*adminServer, settings->adminAddr);
    admin::CountDatabaseErrors();
  }

  platform::sql::postgres::Register();
  dbconfig::OpenPostgresDatabase(
      settings->databaseUrl,
      {settings->maxOpenConns, settings->maxIdleConns, settings->dbTimeout});
  // The first statements: a database that cannot be reached ends the process here too.
  if (const std::string problem = pgschema::Prepare(*dbconfig::DB); !problem.empty()) {
    platform::console::Fatal(problem);
  }

  // Reads from the standbys, when there are any: a handle of its own beside the primary's.
  platform::sql::postgres::Reads reads{nullptr, nullptr};
  if (!settings->readUrl.empty()) {
    auto opened = platform::sql::postgres::OpenReads(
        settings->databaseUrl, settings->readUrl,
        {settings->maxOpenConns, settings->maxIdleConns, settings->dbTimeout},
        settings->readMaxStaleness);
    if (!opened) platform::console::Fatal(opened.error().Text());
    reads = std::move(*opened);
  }

  const auto userRepo = user_repository::NewUserRepository(dbconfig::DB, reads.db);
  const auto userService = user_service::NewUserService(userRepo.get());
  const auto userController = user_controller::NewUserController(userService.get());
  // Clients and proxies act on a 404: it must mean that no such user exists.
  userController->NotFoundOnlyForNoRow = true;
  // Lists stream: a list costs one page of memory, whatever the size of the register, and a slow
  // reader holds a database connection only for one page's query. A page is larger than the lists
  // most clients ask for, so those still take one round trip.
  userController->ListPageSize = 1000;
  routes::RegisterUserRoutes(routeTable, *userController);

  std::thread([&server, stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.BeginDrain();
  }).detach();

  if (withAdmin) {
    probes.notReady = [&server, timeout = settings->dbTimeout]() -> std::string {
      if (server.Draining()) return "draining";
      return admin::DatabaseNotReady(*dbconfig::DB, timeout);
    };
    probes.metrics = [&requestMetrics, stats = reads.stats] {
      std::vector<prometheus::MetricFamily> families = requestMetrics.Families();
      for (auto& f : admin::DatabaseFamilies(*dbconfig::DB)) families.push_back(std::move(f));
      if (stats) {
        for (auto& f : admin::ReadFamilies(stats->Counts())) families.push_back(std::move(f));
      }
      for (auto& f : platform::metrics::ProcessFamilies()) families.push_back(std::move(f));
      return platform::metrics::Text(families);
    };
    std::thread([&adminServer] {
      const std::string err = adminServer->Serve();
      if (!err.empty()) platform::console::Log("admin: " + err);
    }).detach();
  }

  platform::console::PrintLine("Server is running on port " + std::to_string(port));
  if (withAdmin) {
    platform::console::PrintLine("Admin endpoints are served on port " + std::to_string(adminPort));
  }
  const std::string err = server.Serve();
  // Connection threads may still be running; leave without tearing anything down under them.
  if (!err.empty()) platform::console::Fatal(err);

  const auto deadline = std::chrono::steady_clock::now() + settings->drainTimeout;
  if (!server.WaitDrained(deadline)) {
    platform::console::Log("drain: requests still in flight after USERS_DRAIN_TIMEOUT (" +
                           platform::console::DurationText(
                               std::chrono::nanoseconds(settings->drainTimeout).count()) +
                           "); closing them");
    ::_exit(1);
  }
  if (adminServer) {
    adminServer->BeginDrain();
    if (!adminServer->WaitDrained(deadline)) ::_exit(1);
  }
  // No request is left to use the pools: their connections are closed properly.
  delete reads.db;
  delete dbconfig::DB;
  ::_exit(0);
}
