// users-server-pg against a PostgreSQL that stalls or refuses: every request is answered within
// its deadline, 503 with Retry-After while the database cannot serve, and everything works again
// once it can, without a restart.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pg_copy.h"
#include "tests/pgserver/pg_server.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A deadline short enough for tests, and what a reply may take beyond it on a busy machine.
constexpr milliseconds kDeadline{1000};
constexpr milliseconds kMargin{1500};

struct Timed {
  Response reply;
  milliseconds took;
};

// Sends each request on a connection of its own, all at once; the replies in order.
std::vector<Timed> All(int port, const std::vector<std::string>& requests) {
  std::vector<Timed> out(requests.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      Client client(port);
      const auto start = Clock::now();
      client.Send(requests[i]);
      out[i].reply = client.Read();
      out[i].took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

// A 503 as clients must see it: Retry-After, the cause, nothing about where the database is.
void Expect503(const Response& r, const std::string& dir) {
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.Header("Retry-After"), nullptr);
  EXPECT_TRUE(r.body.starts_with("database unavailable: ")) << r.body;
  EXPECT_EQ(r.body.find(dir), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(".s.PGSQL"), std::string::npos) << r.body;
}

// A connection of the test's own that holds the users table locked while it lives.
class TableLock {
 public:
  explicit TableLock(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    PQclear(PQexec(conn_, "BEGIN; LOCK TABLE users IN ACCESS EXCLUSIVE MODE"));
  }
  ~TableLock() { PQfinish(conn_); }

 private:
  PGconn* conn_;
};

class PgOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pg_.Available()) GTEST_SKIP() << pg_.Reason();
  }
  // Pids of the copies' server processes.
  std::vector<int> Backends() {
    std::vector<int> pids;
    for (const std::string& pid : pg_.Query("SELECT pid FROM pg_stat_activity WHERE "
                                            "application_name = 'users-server-pg'")) {
      pids.push_back(std::stoi(pid));
    }
    return pids;
  }
  // Waits until a statement of a copy waits for a lock.
  void AwaitLockWait() {
    for (int i = 0; i < 500; ++i) {
      if (pg_.Query("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                    "'users-server-pg' AND wait_event_type = 'Lock'") !=
          std::vector<std::string>{"0"}) {
        return;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "no statement came to wait for the lock";
  }

  pg_test::PgServer pg_;
};

TEST_F(PgOutage, AStalledDatabaseIsAnswered503WithinTheDeadlineAndServedAgainAfterwards) {
  auto copy = StartPgCopy(pg_.Url(), {{"USERS_DB_TIMEOUT", "1s"}, {"USERS_DB_MAX_CONNS", "4"}});
  ASSERT_GT(copy->port, 0) << copy->process.Stderr();
  ASSERT_EQ(IdOf(DoOn(copy->port, "POST", "/users", R"({"name":"Ann","email":"ann@x"})")), 1);
  const std::string dir = pg_.SocketDir();

  std::vector<int> stopped;
  std::unique_ptr<TableLock> lock;
  const struct {
    const char* name;
    std::function<void()> begin, end;
    bool someServed;  // by fresh connections
  } stalls[] = {
      {"a held table lock", [&] { lock = std::make_unique<TableLock>(pg_.Url()); },
       [&] {
         std::this_thread::sleep_for(milliseconds(300));
         lock.reset();
       },
       false},
      {"the copy's backends stopped",
       [&] {
         stopped = Backends();
         for (const int pid : stopped) ::kill(pid, SIGSTOP);
       },
       [&] {
         for (const int pid : stopped) ::kill(pid, SIGCONT);
       },
       true},
      {"the whole server frozen", [&] { pg_.SignalAll(SIGSTOP); },
       [&] { pg_.SignalAll(SIGCONT); }, false},
  };
  int round = 0;
  for (const auto& stall : stalls) {
    SCOPED_TRACE(stall.name);
    ++round;
    // Nine requests, creates with e-mails of their own (`batch`).
    auto batch = [](int n) {
      std::vector<std::string> requests;
      for (int i = 0; i < 3; ++i) {
        requests.push_back(Request("GET", "/users/?id=1"));
        requests.push_back(Request("GET", "/users"));
        requests.push_back(Request("POST", "/users", CreateBody(n, i)));
      }
      return requests;
    };
    const std::vector<std::string> requests = batch(round);
    stall.begin();
    const auto replies = All(copy->port, requests);
    stall.end();
    int unavailable = 0;
    for (const Timed& t : replies) {
      EXPECT_LT(t.took, kDeadline + kMargin);
      if (stall.someServed && t.reply.status == 200) continue;
      Expect503(t.reply, dir);
      ++unavailable;
    }
    EXPECT_GT(unavailable, 0);
    // A create that waited for the lock past its deadline was cancelled, not run after it.
    // (Statements sent to a stopped server run when it wakes, before the copy's cancel.)
    if (round == 1) {
      std::this_thread::sleep_for(milliseconds(300));
      EXPECT_EQ(pg_.Query("SELECT count(*) FROM users WHERE email LIKE 'c" +
                          std::to_string(round) + "-%'"),
                std::vector<std::string>{"0"})
          << copy->process.Stderr();
    }
    // Served again at once; more requests at a time than the pool has places, so a place
    // lost in the stall would show.
    for (const Timed& t : All(copy->port, batch(round + 10))) {
      EXPECT_EQ(t.reply.status, 200) << t.reply.body;
    }
  }
  EXPECT_TRUE(copy->process.Running());
  // Every failure was logged with its cause; the password-free URL may be named there.
  EXPECT_NE(copy->process.Stderr().find("deadline passed"), std::string::npos);
}

TEST_F(PgOutage, TooManyConnectionsWaitForTheCopysOwnAndKeepTheirSqlstate) {
  // A role's connection limit is refused with the same state as the server's (53300).
  pg_.Query("CREATE ROLE limited LOGIN CONNECTION LIMIT 1");
  pg_.Query("GRANT CREATE, USAGE ON SCHEMA public TO limited");
  const std::string url = "host=" + pg_.SocketDir() + " user=limited dbname=postgres";
  auto copy = StartPgCopy(url, {{"USERS_DB_TIMEOUT", "1s"}, {"USERS_DB_MAX_CONNS", "6"}});
  ASSERT_GT(copy->port, 0) << copy->process.Stderr();
  const std::vector<std::string> lists(8, Request("GET", "/users"));

  // Held shortly: the requests that could not connect wait for the one that did.
  auto lock = std::make_unique<TableLock>(pg_.Url());
  std::vector<Timed> replies;
  std::thread run([&] { replies = All(copy->port, lists); });
  AwaitLockWait();
  std::this_thread::sleep_for(milliseconds(300));
  lock.reset();
  run.join();
  for (const Timed& t : replies) EXPECT_EQ(t.reply.status, 200) << t.reply.body;

  // Held past the deadline: the waiters report the refusal they met.
  lock = std::make_unique<TableLock>(pg_.Url());
  replies = All(copy->port, lists);
  lock.reset();
  int refused = 0;
  for (const Timed& t : replies) {
    Expect503(t.reply, pg_.SocketDir());
    EXPECT_LT(t.took, kDeadline + kMargin);
    refused += t.reply.body == "database unavailable: too many connections (53300)\n";
  }
  EXPECT_GT(refused, 0);
  EXPECT_NE(copy->process.Stderr().find("(53300)"), std::string::npos);
}

TEST_F(PgOutage, ARequestWhoseClientLeftWhileWaitingForAConnectionRunsNothing) {
  auto copy = StartPgCopy(pg_.Url(), {{"USERS_DB_MAX_CONNS", "1"}});
  ASSERT_GT(copy->port, 0) << copy->process.Stderr();
  auto lock = std::make_unique<TableLock>(pg_.Url());
  // This one takes the only connection and waits for the lock.
  Client first(copy->port);
  first.Send(Request("POST", "/users", CreateBody(0, 0)));
  AwaitLockWait();
  for (int i = 1; i <= 20; ++i) {
    Client gone(copy->port);
    gone.Send(Request("POST", "/users", CreateBody(i, 0)));
  }
  std::this_thread::sleep_for(milliseconds(500));
  lock.reset();
  EXPECT_EQ(IdOf(first.Read()), 1);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(pg_.Query("SELECT email FROM users"), std::vector<std::string>{"c0-0@x"});
  EXPECT_EQ(DoOn(copy->port, "GET", "/users").status, 200);
}

TEST_F(PgOutage, StartingAgainstAFrozenServerEndsWithinTheDeadline) {
  pg_.SignalAll(SIGSTOP);
  const auto start = Clock::now();
  auto copy = StartPgCopy(pg_.Url(), {{"USERS_DB_TIMEOUT", "1s"}});
  EXPECT_EQ(copy->process.WaitExit(), 1);
  EXPECT_LT(Clock::now() - start, kDeadline + kMargin);
  pg_.SignalAll(SIGCONT);
  const std::string err = copy->process.Stderr();
  EXPECT_TRUE(err.ends_with("database unavailable: timed out\n")) << err;
}

TEST_F(PgOutage, AHostNameLookupThatStallsHoldsNoIoThread) {
  // A name server that never answers: a UDP socket on port 53 of the private loopback that
  // nobody reads, named in a resolv.conf that only the copy sees (a mount namespace of its own).
  if (std::getenv("USERS_PRIVATE_NET") == nullptr) {
    GTEST_SKIP() << "needs a private network namespace (run as root through private-net)";
  }
  const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  PgCopy copy;
  WriteFile(copy.dir.File("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  const std::string wrapper = copy.dir.File("run");
  WriteFile(wrapper, "#!/bin/sh\nexec unshare -m sh -c 'mount --bind \"$0\" /etc/resolv.conf && "
                     "exec \"$1\"' " +
                         copy.dir.File("resolv.conf") + " " + PgBinary() + "\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  copy.process.SetBinary(wrapper);
  // The silent name comes first; connect_timeout bounds its lookup too.
  copy.process.SetEnv("USERS_DATABASE_URL", "host=users-db.stalled.test," + pg_.SocketDir() +
                                                " user=postgres dbname=postgres connect_timeout=2");
  copy.process.SetEnv("USERS_ADDR", "127.0.0.1:0");
  copy.process.Start();
  const int port = copy.process.WaitStartLine(20000);
  ASSERT_GT(port, 0) << copy.process.Stderr();

  // More lists at once than idle connections: each new one looks the name up first.
  std::vector<Timed> lists;
  std::thread run([&] { lists = All(port, std::vector<std::string>(4, Request("GET", "/users"))); });
  std::this_thread::sleep_for(milliseconds(300));
  const auto start = Clock::now();
  EXPECT_EQ(DoOn(port, "GET", "/nope").status, 404);
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  run.join();
  for (const Timed& t : lists) EXPECT_EQ(t.reply.status, 200) << t.reply.body;
  EXPECT_NE(copy.process.Stderr().find("timed out looking up host"), std::string::npos)
      << copy.process.Stderr();
  ::close(dns);
}

}  // namespace
}  // namespace e2e
