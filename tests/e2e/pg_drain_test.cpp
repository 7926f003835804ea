// users-server-pg ending on SIGTERM or SIGINT: requests in flight are answered, nothing new is
// taken, and the drain has a time limit. Also its start-up order: the address before the database.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "pg_copy.h"
#include "server_process.h"
#include "tests/pgserver/pg_server.h"

namespace e2e {
namespace {

class PgDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pg_.Available()) GTEST_SKIP() << pg_.Reason();
  }

  int Start(const std::string& drainTimeout) {
    server_ = std::make_unique<ServerProcess>(dir_.Path());
    server_->SetBinary(PgBinary());
    server_->SetEnv("USERS_DATABASE_URL", pg_.Url());
    server_->SetEnv("USERS_ADDR", "127.0.0.1:0");
    server_->SetEnv("USERS_DRAIN_TIMEOUT", drainTimeout);
    server_->Start();
    return server_->WaitStartLine();
  }

  pg_test::PgServer pg_;
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(PgDrain, CreatesInFlightAreAnsweredNothingNewIsAcceptedAndTheExitIsZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    const int port = Start("10s");
    ASSERT_GT(port, 0) << server_->Stderr();
    Client idle(port);  // a keep-alive connection between requests
    idle.Send(Request("GET", "/users"));
    ASSERT_EQ(idle.Read().status, 200);

    TableLock lock(pg_.Url());
    constexpr int kClients = 6;
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(std::make_unique<Client>(port));
      clients.back()->Send(Request("POST", "/users", CreateBody(signal, c)));
    }
    // Every create has reached the server (its request is logged); those that hold a database
    // connection wait for the lock, the others for a connection.
    auto started = [&] {
      const std::string out = server_->Stdout();
      int n = 0;
      for (auto at = out.find("Started POST /users"); at != std::string::npos;
           at = out.find("Started POST /users", at + 1)) {
        ++n;
      }
      return n;
    };
    for (int i = 0; i < 500 && started() < kClients; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(started(), kClients);
    ASSERT_TRUE(WaitSomeLockWaiters(pg_));

    server_->Signal(signal);
    EXPECT_TRUE(idle.Closed()) << "the idle connection stays open";
    {
      // Refused; or, should the connection have been taken before the port closed, closed
      // without serving the request.
      Client late(port);
      if (late.Connected()) {
        late.Send(Request("GET", "/users"));
        EXPECT_FALSE(late.Read().ok) << "a new connection was served while draining";
      }
    }
    EXPECT_TRUE(server_->Running());

    lock.Release();
    std::set<long long> ids;
    for (auto& client : clients) {
      const Response r = client->Read();
      EXPECT_GT(IdOf(r), 0) << r.statusLine << " " << r.body;
      ids.insert(IdOf(r));
      const std::string* connection = r.Header("Connection");
      EXPECT_TRUE(connection != nullptr && *connection == "close");
      EXPECT_TRUE(client->Closed());
      client.reset();  // the server waits for its clients to close after the last reply
    }
    EXPECT_EQ(server_->WaitExit(), 0) << server_->Stderr();
    EXPECT_EQ(server_->Stderr(), "");

    // Each create stored once, under the id its client was given.
    std::set<long long> stored;
    for (const std::string& id :
         pg_.Query("SELECT id FROM users WHERE email LIKE 'c" + std::to_string(signal) + "-%'"))
      stored.insert(std::stoll(id));
    EXPECT_EQ(stored, ids);
    EXPECT_EQ(stored.size(), std::size_t{kClients});
  }
}

TEST_F(PgDrain, RequestsStillInFlightAfterTheDrainTimeoutAreCutAndTheExitIsOne) {
  const int port = Start("300ms");
  ASSERT_GT(port, 0) << server_->Stderr();
  TableLock lock(pg_.Url());
  Client client(port);
  client.Send(Request("POST", "/users", CreateBody(0, 0)));
  ASSERT_TRUE(WaitLockWaiters(pg_, 1));
  const auto signalled = std::chrono::steady_clock::now();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->WaitExit(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(300));
  EXPECT_FALSE(client.Read().ok);
  EXPECT_NE(server_->Stderr().find(
                "drain: requests still in flight after USERS_DRAIN_TIMEOUT (300ms); closing them"),
            std::string::npos)
      << server_->Stderr();
  lock.Release();
}

TEST_F(PgDrain, ATakenAddressIsAFatalLineOnStderrBeforeTheDatabaseIsReached) {
  const int port = Start("10s");
  ASSERT_GT(port, 0);
  TempDir dir;
  ServerProcess second(dir.Path());
  second.SetBinary(PgBinary());
  // Nothing listens there: only an address check made first can name the address.
  second.SetEnv("USERS_DATABASE_URL", "host=/nonexistent-dir user=postgres");
  second.SetEnv("USERS_ADDR", "127.0.0.1:" + std::to_string(port));
  second.Start();
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_EQ(second.Stdout(), "");
  const std::string err = second.Stderr();
  ASSERT_GE(err.size(), 20u);
  EXPECT_EQ(err.substr(20), "listen tcp 127.0.0.1:" + std::to_string(port) +
                                ": bind: Address already in use\n");
}

TEST_F(PgDrain, ASecondStartOnTheSameDatabaseLogsNothing) {
  // The table exists the second time: the server's notice about it must not reach the log.
  for (int i = 0; i < 2; ++i) {
    ASSERT_GT(Start("10s"), 0) << server_->Stderr();
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitExit(), 0);
    EXPECT_EQ(server_->Stderr(), "");
  }
}

TEST_F(PgDrain, BadSettingsAreOneFatalLine) {
  const struct {
    const char* name;
    const char* value;
    std::string message;
  } cases[] = {
      {"USERS_DRAIN_TIMEOUT", "10",
       "USERS_DRAIN_TIMEOUT: \"10\" is not a duration from 1ms to 24h, such as 10s, 250ms or 1m"},
      {"USERS_ADDR", "127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"USERS_ADMIN_ADDR", "127.0.0.1:99999",
       "listen tcp 127.0.0.1:99999: address 127.0.0.1:99999: invalid port"},
      {"USERS_ADMIN_ADDR", "192.0.2.1:9081",
       "listen tcp 192.0.2.1:9081: bind: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    ServerProcess server(dir.Path());
    server.SetBinary(PgBinary());
    server.SetEnv("USERS_DATABASE_URL", pg_.Url());
    server.SetEnv(c.name, c.value);
    server.Start();
    EXPECT_EQ(server.WaitExit(), 1);
    const std::string err = server.Stderr();
    ASSERT_GE(err.size(), 20u);
    EXPECT_EQ(err.substr(20), c.message + "\n");
  }
}

}  // namespace
}  // namespace e2e
