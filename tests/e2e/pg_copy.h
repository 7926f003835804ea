#pragma once

// Helpers of the end-to-end tests of users-server-pg.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_client.h"
#include "server_process.h"

namespace pg_test {
class PgServer;
}

struct pg_conn;

namespace e2e {

// The users-server-pg binary: USERS_E2E_PG_BINARY when set, else the one this build made.
std::string PgBinary();

// The bytes of one HTTP/1.1 request (Content-Length when there is a body).
std::string Request(const std::string& method, const std::string& target,
                    const std::string& body = "");

// A create request's body with an e-mail of its own.
std::string CreateBody(int client, int i);

// The id of a created user's reply, or -1.
long long IdOf(const Response& r);

// A copy of users-server-pg in a directory of its own on an ephemeral loopback port.
struct PgCopy {
  TempDir dir;
  ServerProcess process{dir.Path()};
  int port = -1;
};

// Starts a copy with `url` and more settings, as `user` when one is named; waits for its start
// line (port -1 when it failed).
std::unique_ptr<PgCopy> StartPgCopy(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& env =
                                        {},
                                    const std::string& user = {});

// The port of "Admin endpoints are served on port N" in the process' output (waiting up to
// 5 s for the line), or -1.
int AdminPort(const ServerProcess& server);

// A transaction of another client that holds the users table: creates wait for it.
class TableLock {
 public:
  explicit TableLock(const std::string& url);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  void Release();

 private:
  void Exec(const char* sql);
  pg_conn* conn_;
};

// Waits up to 5 s until exactly `n` statements on `pg` wait for a lock.
bool WaitLockWaiters(const pg_test::PgServer& pg, int n);
// Waits up to 5 s until at least one statement on `pg` waits for a lock.
bool WaitSomeLockWaiters(const pg_test::PgServer& pg);

}  // namespace e2e
