/*
 * Builds requests, reads ids out of replies, starts server copies and holds creates in flight for
 * the PostgreSQL end-to-end tests. A test takes a TableLock, sends creates, polls until the
 * database reports them waiting, acts on the server, then releases the lock and reads the replies.
 * The waits poll every 10 ms and report a timeout through their return value, so callers must
 * check it.
 */
#include "pg_copy.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "tests/pgserver/pg_server.h"

namespace e2e {

std::string PgBinary() {
  const char* chosen = std::getenv("USERS_E2E_PG_BINARY");
  // A variable that is set but empty counts as unset.
  return chosen != nullptr && *chosen != '\0' ? chosen : USERS_SERVER_PG_BINARY;
}

std::string Request(const std::string& method, const std::string& target,
                    const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

std::string CreateBody(int client, int i) {
  std::string body = R"({"name":"n","email":"c)";
  // Client 2 with i 7 gives "c2-7@x"; each pair may be used once per database, as e-mails are
  // unique.
  body.append(std::to_string(client)).append("-").append(std::to_string(i)).append("@x\"}");
  return body;
}

long long IdOf(const Response& r) {
  // Anchored at the start, so a list, which begins with a bracket, gives no id.
  static const std::regex id(R"(^\{"id":(\d+),)");
  std::smatch m;
  return r.status == 200 && std::regex_search(r.body, m, id) ? std::stoll(m[1]) : -1;
}

std::unique_ptr<PgCopy> StartPgCopy(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& env,
                                    const std::string& user) {
  auto copy = std::make_unique<PgCopy>();
  copy->process.SetBinary(PgBinary());
  copy->process.SetUser(user);
  copy->process.SetEnv("USERS_DATABASE_URL", url);
  copy->process.SetEnv("USERS_ADDR", "127.0.0.1:0");
  for (const auto& [name, value] : env) copy->process.SetEnv(name, value);
  copy->process.Start();
  copy->port = copy->process.WaitStartLine();
  return copy;
}



int AdminPort(const ServerProcess& server) {
  // The newline is part of the pattern, so that a half-written line cannot yield the first digits
  // of a port.
  static const std::regex line(R"(Admin endpoints are served on port (\d+)\n)");
  for (int i = 0; i < 500; ++i) {
    std::smatch m;
    const std::string out = server.Stdout();
    if (std::regex_search(out, m, line)) return std::stoi(m[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}



TableLock::TableLock(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
  // EXCLUSIVE mode blocks inserts, updates and deletes but lets plain SELECTs through. The table
  // must already exist, so a server has to have started first.
  Exec("BEGIN; LOCK TABLE users IN EXCLUSIVE MODE");
}

// Closing the connection without a COMMIT rolls the transaction back, which also frees the lock.
TableLock::~TableLock() { PQfinish(conn_); }

void TableLock::Release() { Exec("COMMIT"); }

void TableLock::Exec(const char* sql) {
  PGresult* r = PQexec(conn_, sql);
  // A failed connection shows up here as well, since PQexec then yields no successful result.
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(conn_);
  PQclear(r);
}

namespace {

// Waits up to 5 s until `enough` holds for the number of statements on `pg` waiting for a lock.
template <class Enough>
bool WaitLockWaitersUntil(const pg_test::PgServer& pg, Enough enough) {
  for (int i = 0; i < 500; ++i) {
    const auto rows =
        pg.Query("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
    if (!rows.empty() && enough(std::stoi(rows[0]))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

bool WaitLockWaiters(const pg_test::PgServer& pg, int n) {
  return WaitLockWaitersUntil(pg, [n](int waiting) { return waiting == n; });
}

bool WaitSomeLockWaiters(const pg_test::PgServer& pg) {
  return WaitLockWaitersUntil(pg, [](int waiting) { return waiting > 0; });
}

}  // namespace e2e
