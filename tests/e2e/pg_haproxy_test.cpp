// The haproxy configuration shipped for users-server-pg: two copies behind it, each restarted in
// turn under a mixed load, lose no request and store every acknowledged create once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "pg_copy.h"
#include "server_process.h"
#include "tests/pgserver/pg_server.h"

namespace e2e {
namespace {

constexpr const char* kHaproxy = "/usr/sbin/haproxy";

// haproxy in the foreground with the shipped configuration; stopped at destruction.
class Haproxy {
 public:
  explicit Haproxy(const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      const std::string config = USERS_SOURCE_DIR "/packaging/haproxy-users-server-pg.cfg";
      ::execl(kHaproxy, kHaproxy, "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Haproxy() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

class PgHaproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pg_.Available()) GTEST_SKIP() << pg_.Reason();
    if (::access(kHaproxy, X_OK) != 0)
      GTEST_SKIP() << "haproxy is missing (Debian package haproxy; scripts/install-deps --test)";
  }

  // Starts copy `i` (0: a, 1: b) on its ports of the configuration.
  std::unique_ptr<ServerProcess> StartCopy(int i) {
    dirs_.push_back(std::make_unique<TempDir>());
    auto copy = std::make_unique<ServerProcess>(dirs_.back()->Path());
    copy->SetBinary(PgBinary());
    copy->SetEnv("USERS_DATABASE_URL", pg_.Url());
    copy->SetEnv("USERS_ADDR", "127.0.0.1:" + std::to_string(8091 + i));
    copy->SetEnv("USERS_ADMIN_ADDR", "127.0.0.1:" + std::to_string(9091 + i));
    copy->Start();
    EXPECT_EQ(copy->WaitStartLine(), 8091 + i) << copy->Stderr();
    return copy;
  }

  pg_test::PgServer pg_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
};

TEST_F(PgHaproxy, RestartingEachCopyInTurnUnderLoadFailsNoRequestAndStoresEachCreateOnce) {
  std::unique_ptr<ServerProcess> copies[2] = {StartCopy(0), StartCopy(1)};
  ASSERT_TRUE(copies[0]->Running() && copies[1]->Running());
  TempDir logs;
  Haproxy haproxy(logs.File("haproxy.log"));
  // Both copies up behind it (two good checks each).
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_GT(IdOf(DoOn(8081, "POST", "/users", CreateBody(99, 0))), 0)
      << ReadFile(logs.File("haproxy.log"));

  constexpr int kClients = 4;
  std::atomic<bool> stop = false;
  std::vector<std::vector<std::string>> failures(kClients);
  std::vector<std::map<long long, std::string>> created(kClients);  // id -> e-mail
  std::vector<int> sent(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto client = std::make_unique<Client>(8081);
      for (int i = 0; !stop; ++i) {
        const bool create = i % 4 == 0;
        const std::string body = CreateBody(c, i);
        client->Send(create ? Request("POST", "/users", body) : Request("GET", "/users/?id=1"));
        const Response r = client->Read();
        ++sent[c];
        if (create && IdOf(r) > 0) {
          created[c][IdOf(r)] = body;
        } else if (!create && r.status == 200) {
        } else {
          failures[c].push_back(std::to_string(r.status) + " " + r.body);
        }
        const std::string* connection = r.Header("Connection");
        if (!r.ok || (connection != nullptr && *connection == "close"))
          client = std::make_unique<Client>(8081);
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "restarting a" : "restarting b");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    copies[i]->Signal(SIGTERM);
    EXPECT_EQ(copies[i]->WaitExit(), 0) << copies[i]->Stderr();
    copies[i] = StartCopy(i);
    // Back in haproxy's rotation before the other copy goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  stop = true;
  for (auto& t : threads) t.join();

  int total = 0, creates = 0;
  for (int c = 0; c < kClients; ++c) {
    total += sent[c];
    creates += static_cast<int>(created[c].size());
    EXPECT_TRUE(failures[c].empty()) << "client " << c << ": " << failures[c].size()
                                     << " failed, first: " << failures[c][0];
  }
  EXPECT_GT(creates, 20) << "too little load to mean anything";
  // Each acknowledged create is stored once, under its id, and nothing else was stored.
  std::map<long long, std::string> stored;
  for (const std::string& row : pg_.Query("SELECT id, email FROM users WHERE email NOT LIKE 'c99-%'")) {
    const std::size_t bar = row.find('|');
    stored[std::stoll(row.substr(0, bar))] = row.substr(bar + 1);
  }
  std::map<long long, std::string> acknowledged;
  for (const auto& m : created) {
    for (const auto& [id, body] : m) {
      const std::size_t at = body.find("\"email\":\"") + 9;
      acknowledged[id] = body.substr(at, body.find('"', at) - at);
    }
  }
  EXPECT_EQ(stored, acknowledged);
  std::cout << total << " requests, " << creates << " creates, through two restarts\n";
}

}  // namespace
}  // namespace e2e
