// The admin listener of users-server-pg: liveness, readiness as the database comes and goes,
// and metrics that Prometheus accepts and that count exactly the requests sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "http_client.h"
#include "pg_copy.h"
#include "server_process.h"
#include "tests/pgserver/pg_server.h"

namespace e2e {
namespace {

// The value of the sample `series` (name and labels as written) in an exposition, or -1.
double Sample(const std::string& text, const std::string& series) {
  const std::string head = "\n" + series + " ";
  const std::size_t at = ("\n" + text).find(head);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + head.size() - 1));
}

class PgAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pg_.Available()) GTEST_SKIP() << pg_.Reason();
    server_.SetBinary(PgBinary());
    server_.SetEnv("USERS_DATABASE_URL", pg_.Url());
    server_.SetEnv("USERS_ADDR", "127.0.0.1:0");
    server_.SetEnv("USERS_ADMIN_ADDR", "127.0.0.1:0");
    server_.Start();
    port_ = server_.WaitStartLine();
    ASSERT_GT(port_, 0) << server_.Stderr();
    admin_ = AdminPort(server_);
    ASSERT_GT(admin_, 0) << server_.Stdout();
  }

  // A request to the admin listener, on a connection of its own. Not through DoOn: the admin
  // paths are no part of the API document that the recorded session is checked against.
  Response Admin(const std::string& method, const std::string& path,
                 const std::string& body = "") {
    Client c(admin_);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c.Send(req + "\r\n" + body);
    return c.Read();
  }

  // Waits up to 10 s for /readyz to answer `status`; the last reply.
  Response ReadyzUntil(int status) {
    Response r;
    for (int i = 0; i < 200; ++i) {
      r = Admin("GET", "/readyz");
      if (r.status == status || !r.ok) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }

  pg_test::PgServer pg_;
  TempDir dir_;
  ServerProcess server_{dir_.Path()};
  int port_ = -1;
  int admin_ = -1;
};

TEST_F(PgAdmin, EndpointsMethodsAndPaths) {
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/livez", 200, "ok\n"},
      {"GET", "/readyz", 200, "ok\n"},
      {"POST", "/livez", 405, "Method Not Allowed\n"},
      {"DELETE", "/readyz", 405, "Method Not Allowed\n"},
      {"PUT", "/metrics", 405, "Method Not Allowed\n"},
      {"GET", "/users", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/metrics/x", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Response r = Admin(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  const Response metrics = Admin("GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  ASSERT_NE(metrics.Header("Content-Type"), nullptr);
  EXPECT_EQ(*metrics.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // A body sent to the admin listener is not read as a request of its own.
  const Response withBody = Admin("POST", "/readyz", "GET /livez HTTP/1.1\r\n\r\n");
  EXPECT_EQ(withBody.status, 405);
  // The service's port keeps its own routes only.
  EXPECT_EQ(DoOn(port_, "GET", "/metrics").status, 404);
  EXPECT_EQ(DoOn(port_, "GET", "/readyz").status, 404);
}

TEST_F(PgAdmin, ReadyzFollowsTheDatabaseAndTheDrain) {
  ASSERT_TRUE(pg_.Stop());
  const Response down = ReadyzUntil(503);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body.rfind("database unavailable: ", 0), 0u) << down.body;
  // The reason names no socket, host or path.
  EXPECT_EQ(down.body.find('/'), std::string::npos) << down.body;
  EXPECT_EQ(Admin("GET", "/livez").status, 200);
  ASSERT_TRUE(pg_.Start()) << pg_.Log();
  EXPECT_EQ(ReadyzUntil(200).body, "ok\n");

  // Draining: not ready at once, while a create is still in flight behind a lock.
  TableLock lock(pg_.Url());
  auto inFlight = std::make_unique<Client>(port_);
  inFlight->Send(Request("POST", "/users", CreateBody(0, 0)));
  ASSERT_TRUE(WaitLockWaiters(pg_, 1));
  server_.Signal(SIGTERM);
  // At once: the only wait is for the signal to reach the process.
  const Response draining = ReadyzUntil(503);
  EXPECT_EQ(draining.status, 503);
  EXPECT_EQ(draining.body, "draining\n");
  lock.Release();
  EXPECT_GT(IdOf(inFlight->Read()), 0);
  inFlight.reset();  // the reply said "Connection: close"
  EXPECT_EQ(server_.WaitExit(), 0);
}

TEST_F(PgAdmin, CountersGrowByExactlyTheRequestsSentAndPromtoolAcceptsTheText) {
  const std::string before = Admin("GET", "/metrics").body;
  constexpr int kCreates = 3, kFetches = 5, kMissing = 4;
  for (int i = 0; i < kCreates; ++i)
    ASSERT_GT(IdOf(DoOn(port_, "POST", "/users", CreateBody(0, i))), 0);
  for (int i = 0; i < kFetches; ++i) ASSERT_EQ(DoOn(port_, "GET", "/users/?id=1").status, 200);
  for (int i = 0; i < kMissing; ++i) {
    ASSERT_EQ(DoOn(port_, "GET", "/users/secret-path?id=999").status, 404);
  }
  ASSERT_EQ(DoOn(port_, "POST", "/users", R"({"name":"secret","email":"c0-0@x"})").status, 500);
  ASSERT_EQ(DoOn(port_, "PATCH", "/users").status, 405);
  ASSERT_EQ(DoOn(port_, "GET", "/elsewhere").status, 404);
  const std::string after = Admin("GET", "/metrics").body;

  const auto grew = [&](const std::string& series) {
    return Sample(after, series) - std::max(0.0, Sample(before, series));
  };
  EXPECT_EQ(grew(R"(users_http_requests_total{code="200",method="POST",route="/users"})"), kCreates);
  EXPECT_EQ(grew(R"(users_http_requests_total{code="200",method="GET",route="/users/"})"), kFetches);
  EXPECT_EQ(grew(R"(users_http_requests_total{code="404",method="GET",route="/users/"})"), kMissing);
  EXPECT_EQ(grew(R"(users_http_requests_total{code="500",method="POST",route="/users"})"), 1);
  EXPECT_EQ(grew(R"(users_http_requests_total{code="405",method="PATCH",route="/users"})"), 1);
  EXPECT_EQ(grew(R"(users_http_requests_total{code="404",method="GET",route="other"})"), 1);
  EXPECT_EQ(grew(R"(users_http_request_duration_seconds_count{route="/users/"})"),
            kFetches + kMissing);
  EXPECT_EQ(grew(R"(users_http_request_duration_seconds_bucket{route="/users",le="+Inf"})"),
            kCreates + 2);
  EXPECT_EQ(grew(R"(users_db_errors_total{sqlstate="23505"})"), 1);
  EXPECT_EQ(Sample(after, R"(users_db_connections{state="in_use"})"), 0);
  EXPECT_GE(Sample(after, R"(users_db_connections{state="idle"})"), 1);
  EXPECT_EQ(Sample(after, "users_db_waiting_requests"), 0);
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds",
                           "process_start_time_seconds", "process_cpu_seconds_total"}) {
    EXPECT_GT(Sample(after, name), 0) << name;
  }
  // No user data: not the name, the e-mail, nor a path beyond the routes.
  for (const char* secret : {"secret", "c0-0", "elsewhere", "id="})
    EXPECT_EQ(after.find(secret), std::string::npos) << secret;

  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  }
  const std::string file = dir_.File("metrics.txt");
  WriteFile(file, after);
  EXPECT_EQ(std::system(("promtool check metrics < " + file + " > " + file + ".out 2>&1").c_str()),
            0)
      << ReadFile(file + ".out");
}

}  // namespace
}  // namespace e2e
