// A request waiting for PostgreSQL (for its statement, or for a connection of the pool) parks its
// coroutine: the one io thread goes on serving other connections.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/server.h"
#include "platform/sql/database.h"
#include "platform/sql/postgres/pg_driver.h"
#include "tests/pgserver/pg_server.h"
#include "tests/platform/http/test_client.h"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Server;

TEST(PgParking, ASlowStatementAndAWaitForTheOnlyConnectionStallNoOtherRequest) {
  pg_test::PgServer pg;
  if (!pg.Available()) GTEST_SKIP() << pg.Reason();
  // The test holds a lock that the slow statement waits for: a gate, not a sleep.
  PGconn* holder = PQconnectdb(pg.Url().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  PQclear(PQexec(holder, "SELECT pg_advisory_lock(42)"));

  platform::sql::postgres::Register();
  std::unique_ptr<platform::sql::Database> db(
      *platform::sql::Open("postgres", pg.Url(), platform::sql::PoolLimits{1, 1}));
  auto handler = [&](ResponseWriter& w, Request& r) {
    std::string text = "fast";
    if (r.Path == "/slow" || r.Path == "/db") {
      auto scanned = db->QueryRow(r.Path == "/slow"
                                      ? "SELECT 'slept' FROM pg_advisory_xact_lock(42)"
                                      : "SELECT 'quick'")
                         .Scan(text);
      if (!scanned) text = scanned.error().Text();
    }
    w.Write(text);
  };
  Server server(handler, 1);
  const auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error();
  std::thread serving([&] { server.Serve(); });

  http_test::Client slow(*port);
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (db->GetStats().inUse == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The pool's only connection is taken: this one waits for it.
  http_test::Client queued(*port);
  queued.Send("GET /db HTTP/1.1\r\nHost: x\r\n\r\n");
  http_test::Client fast(*port);
  fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fast.ReadReply().body, "fast");
  EXPECT_FALSE(slow.DataWithin(0));
  EXPECT_FALSE(queued.DataWithin(0));

  PQclear(PQexec(holder, "SELECT pg_advisory_unlock(42)"));
  EXPECT_EQ(slow.ReadReply().body, "slept");
  EXPECT_EQ(queued.ReadReply().body, "quick");
  EXPECT_EQ(db->GetStats(), (platform::sql::PoolStats{1, 1, 0}));

  server.Stop();
  serving.join();
  PQfinish(holder);
}

}  // namespace
