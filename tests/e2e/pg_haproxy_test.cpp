// The haproxy configuration shipped for users-server-pg: two copies behind it, each restarted in
// turn under a mixed load, lose no request and store every acknowledged create once; its TLS front
// serves only clients with a certificate of the operator's client CA.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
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
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kOpenssl = "/usr/bin/openssl";
const std::string kShippedConfig = USERS_SOURCE_DIR "/packaging/haproxy-users-server-pg.cfg";

// haproxy in the foreground with a configuration; stopped at destruction.
class Haproxy {
 public:
  Haproxy(const std::string& log, const std::string& config) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::execl(kHaproxy, kHaproxy, "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Haproxy() {
    if (Running()) ::kill(pid_, SIGTERM);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // False once it exited, e.g. on a port it could not bind: a request then would reach whatever
  // holds that port.
  bool Running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

 private:
  pid_t pid_;
};

// haproxy's statistics, added to the test's configuration only, tell when a copy is in rotation.
constexpr int kStatsPort = 8404;
constexpr const char* kStatsSection =
    "\nlisten stats\n    bind 127.0.0.1:8404\n    stats enable\n    stats uri /stats\n";

struct State {
  bool up = false;
  int downs = -1;  // times haproxy took it out of rotation
};

// haproxy's statistics as CSV; not an exchange with the service, so not recorded as one.
std::string Statistics() {
  Client client(kStatsPort);
  client.Send("GET /stats;csv HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return client.Read().body;
}

// Server `name` of the backend as haproxy's CSV statistics show it.
State ServerState(const std::string& name) {
  State state;
  std::istringstream csv(Statistics());
  for (std::string line; std::getline(csv, line);) {
    if (!line.starts_with("users_pg," + name + ",")) continue;
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    // Columns 18 and 23 of the CSV: status, chkdown.
    if (fields.size() > 22) {
      state.up = fields[17] == "UP";
      state.downs = std::atoi(fields[22].c_str());
    }
  }
  return state;
}

struct Command {
  int status;
  std::string output;  // stdout and stderr
};

Command Shell(const std::string& command) {
  Command c{-1, ""};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return c;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) c.output.append(buf, n);
  const int status = ::pclose(p);
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

// In the current directory: a CA for the server and its certificate for 127.0.0.1 (server.pem,
// certificate then key, as haproxy wants it); the operator's client CA (clients-ca.pem) with one
// client; an unrelated CA with a client of its own.
constexpr const char* kMakeCertificates = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
ca() { key "$1"; openssl req -x509 -new -key "$1.key" -subj "/CN=$1" -days 2 -out "$1.pem"; }
leaf() {
  key "$2"; printf '%s\n' "$3" > "$2.ext"
  openssl req -new -key "$2.key" -subj "/CN=$2" |
    openssl x509 -req -CA "$1.pem" -CAkey "$1.key" -CAcreateserial -days 2 -extfile "$2.ext" -out "$2.crt"
}
ca server-ca; ca clients-ca; ca other-ca
leaf server-ca server 'subjectAltName=IP:127.0.0.1'
leaf clients-ca client 'extendedKeyUsage=clientAuth'
leaf other-ca stranger 'extendedKeyUsage=clientAuth'
cat server.crt server.key > server.pem
)";

// The shipped configuration with its certificate directories moved to `dir`; nothing else changed.
std::string ConfigWithFilesIn(const std::string& dir) {
  std::istringstream in(ReadFile(kShippedConfig));
  std::string out;
  int moved = 0;
  const std::regex base(R"(^(\s*(crt|ca)-base)\s.*)");
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, base)) {
      line = std::regex_replace(line, base, "$1 " + dir);
      ++moved;
    }
    out += line + "\n";
  }
  EXPECT_EQ(moved, 2) << "crt-base and ca-base, once each, in " << kShippedConfig;
  return out;
}

class PgHaproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pg_.Available()) GTEST_SKIP() << pg_.Reason();
    if (::access(kHaproxy, X_OK) != 0)
      GTEST_SKIP() << "haproxy is missing (Debian package haproxy; scripts/install-deps --test)";
    if (::access(kOpenssl, X_OK) != 0)
      GTEST_SKIP() << "openssl is missing (Debian package openssl; scripts/install-deps --test)";
  }

  // The certificates in `dir` and the shipped configuration reading them from there: its path.
  static std::string ConfigIn(const TempDir& dir) {
    WriteFile(dir.File("make-certificates"), kMakeCertificates);
    const Command made = Shell("cd '" + dir.Path() + "' && sh make-certificates");
    EXPECT_EQ(made.status, 0) << made.output;
    WriteFile(dir.File("haproxy.cfg"), ConfigWithFilesIn(dir.Path()));
    return dir.File("haproxy.cfg");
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
  const std::string config = ConfigIn(logs);
  WriteFile(config, ReadFile(config) + kStatsSection);
  Haproxy haproxy(logs.File("haproxy.log"), config);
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
    const std::string name = i == 0 ? "a" : "b";
    const int downsBefore = ServerState(name).downs;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    copies[i]->Signal(SIGTERM);
    EXPECT_EQ(copies[i]->WaitExit(), 0) << copies[i]->Stderr();
    const auto restarted = std::chrono::steady_clock::now();
    copies[i] = StartCopy(i);
    // Back in haproxy's rotation before the other copy goes, as an operator waits for it: two
    // good checks take longer on a busy machine than on a quiet one. (A restart too quick for
    // any check to fail leaves it UP all along.)
    bool back = false;
    for (int wait = 0; wait < 300 && !back; ++wait) {
      const State state = ServerState(name);
      back = state.up && (state.downs > downsBefore ||
                          std::chrono::steady_clock::now() - restarted > std::chrono::seconds(3));
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(back) << "copy " << name << " not back in rotation: " << Statistics();
    if (!back) break;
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

TEST_F(PgHaproxy, TlsFrontServesOnlyClientsWithACertificateOfTheClientCa) {
  if (::access(kCurl, X_OK) != 0)
    GTEST_SKIP() << "curl is missing (Debian package curl; scripts/install-deps --test)";
  TempDir tls;
  const std::string config = ConfigIn(tls);
  ASSERT_FALSE(HasFailure());

  std::unique_ptr<ServerProcess> copy = StartCopy(0);
  ASSERT_TRUE(copy->Running());
  Haproxy haproxy(tls.File("haproxy.log"), config);
  // The copy in rotation (two good checks on its admin port).
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(haproxy.Running()) << ReadFile(tls.File("haproxy.log"));

  // The server's certificate is checked against its CA; -i puts the reply's status line first.
  const auto curl = [&](const std::string& client, const std::string& args) {
    Command c = Shell("cd '" + tls.Path() + "' && " + kCurl +
                    " -isS --max-time 20 --cacert server-ca.pem " + client + " " + args);
    std::smatch m;
    const bool replied = std::regex_search(c.output, m, std::regex(R"(^HTTP/\S+ (\d{3}) )"));
    return std::pair{c, replied ? std::stoi(m[1]) : 0};
  };
  const struct {
    const char* name;
    std::string client;
    bool served;
  } cases[] = {
      {"certificate of the client CA", "--cert client.crt --key client.key", true},
      {"no certificate", "", false},
      {"certificate of another CA", "--cert stranger.crt --key stranger.key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [create, createStatus] =
        curl(c.client, R"(-d '{"name":"t","email":"tls@x"}' https://127.0.0.1:8443/users)");
    if (!c.served) {
      // Refused in the handshake: curl fails on the server's alert, with no reply.
      EXPECT_NE(create.status, 0) << create.output;
      EXPECT_EQ(createStatus, 0) << create.output;
      EXPECT_NE(create.output.find("alert"), std::string::npos) << create.output;
      std::cout << c.name << ": " << create.output;
      continue;
    }
    ASSERT_EQ(createStatus, 200) << create.output << ReadFile(tls.File("haproxy.log"));
    std::smatch id;
    ASSERT_TRUE(std::regex_search(create.output, id, std::regex(R"(\{"id":(\d+),)")))
        << create.output;
    const auto [fetch, fetchStatus] =
        curl(c.client, "'https://127.0.0.1:8443/users/?id=" + id[1].str() + "'");
    EXPECT_EQ(fetchStatus, 200) << fetch.output;
    EXPECT_NE(fetch.output.find(R"("email":"tls@x")"), std::string::npos) << fetch.output;
  }
}

}  // namespace
}  // namespace e2e
