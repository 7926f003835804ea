#pragma once

// What the tests of users-server-pg share: its binary, raw requests, creates and their ids.

#include <string>

#include "http_client.h"

namespace e2e {

// USERS_E2E_PG_BINARY when set (a packaged copy, say), otherwise the one this build made.
std::string PgBinary();

// A raw HTTP/1.1 request that keeps the connection open.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& body = "");

// A create request's body with an e-mail of its own.
std::string CreateBody(int client, int i);

// The id of a created user's reply, or -1.
long long IdOf(const Response& r);

}  // namespace e2e

namespace e2e {

class ServerProcess;

// The port of "Admin endpoints are served on port N" in the process' output (waiting up to
// 5 s for the line), or -1.
int AdminPort(const ServerProcess& server);

}  // namespace e2e

namespace pg_test {
class PgServer;
}

struct pg_conn;

namespace e2e {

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

}  // namespace e2e
