// users-server-pg on a primary with a synchronous standby, through a multi-host URL: when the
// primary dies or hangs and the standby is promoted, no acknowledged create is lost, a fetch of an
// existing user is never 404, the window shows only 503, and the copies reach the new primary by
// themselves.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pg_copy.h"
#include "tests/pgserver/pg_server.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What creators and readers saw through the copies while a failover ran.
struct Seen {
  std::set<long long> acknowledged;  // ids of creates answered 200
  std::vector<std::string> wrong;    // replies other than 200 and 503 with Retry-After
  Clock::duration window{};          // from the failover to the last failure
};

// Two creators and two readers (of user 1, which exists) through `ports` while `failover` runs,
// until each of them was served by a request sent after `failover` and the last failure, and a
// whole second passed without one (or `patience` runs out: a test failure). Clients whose requests
// hang on a frozen server are not taken for served.
Seen RunThrough(const std::vector<int>& ports, const std::function<void()>& failover,
                std::chrono::seconds patience) {
  Seen seen;
  if (IdOf(DoOn(ports[0], "POST", "/users", R"({"name":"Ann","email":"ann@x"})")) != 1) {
    ADD_FAILURE() << "could not create the first user";
    return seen;
  }
  std::mutex mu;
  std::atomic<bool> stop = false;
  std::atomic<Clock::rep> lastFailure{0};
  // When each client sent its last request that was served.
  std::array<std::atomic<Clock::rep>, 4> servedSent{};
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&, c] {
      const bool creator = c < 2;
      for (int i = 0; !stop; ++i) {
        const Clock::rep sent = Clock::now().time_since_epoch().count();
        Client client(ports[c % ports.size()]);
        client.Send(creator ? Request("POST", "/users", CreateBody(c, i))
                            : Request("GET", "/users/?id=1"));
        const Response r = client.Read();
        std::lock_guard lock(mu);
        if (r.status == 200) {
          if (creator) seen.acknowledged.insert(IdOf(r));
          servedSent[c] = sent;
          continue;
        }
        lastFailure = Clock::now().time_since_epoch().count();
        if (r.status != 503 || r.Header("Retry-After") == nullptr) {
          seen.wrong.push_back(std::to_string(r.status) + " " + r.body);
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(500));
  const auto from = Clock::now();
  failover();
  const auto done = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(milliseconds(250));
    const Clock::time_point last{Clock::duration(lastFailure.load())};
    seen.window = std::max(last, from) - from;
    // Served only by what was sent after the failover (it may take long) and the last failure.
    const Clock::time_point since = std::max(last, done);
    const bool allServed = std::all_of(servedSent.begin(), servedSent.end(), [&](const auto& t) {
      return Clock::time_point(Clock::duration(t.load())) > since;
    });
    if (allServed && Clock::now() - since > std::chrono::seconds(1)) break;
    if (Clock::now() - from > patience) {
      ADD_FAILURE() << "still failing " << patience.count() << " s after the failover";
      break;
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  return seen;
}

// Every acknowledged create is stored; no reply was other than 200 or 503.
void ExpectNothingLost(const Seen& seen, const std::set<long long>& stored) {
  EXPECT_EQ(seen.wrong, std::vector<std::string>{});
  for (const long long id : seen.acknowledged) EXPECT_TRUE(stored.contains(id)) << "lost: " << id;
  EXPECT_GT(seen.acknowledged.size(), 10u);
}

class PgFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!primary_.Available()) GTEST_SKIP() << primary_.Reason();
    standby_ = std::make_unique<pg_test::PgServer>(pg_test::PgServer::StandbyOf{primary_});
    // Commits wait until the standby has the WAL: what is acknowledged survives a failover.
    primary_.Query("ALTER SYSTEM SET synchronous_standby_names = 'standby'");
    primary_.Query("SELECT pg_reload_conf()");
    for (int i = 0; i < 500 && primary_.Query("SELECT sync_state FROM pg_stat_replication") !=
                                   std::vector<std::string>{"sync"};
         ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(primary_.Query("SELECT sync_state FROM pg_stat_replication"),
              std::vector<std::string>{"sync"});
  }

  std::string Url(const std::string& options = " connect_timeout=2") const {
    return "host=" + primary_.SocketDir() + "," + standby_->SocketDir() +
           " user=postgres dbname=postgres target_session_attrs=read-write" + options;
  }

  // The ids the new primary holds.
  std::set<long long> Stored() const {
    std::set<long long> stored;
    for (const std::string& id : standby_->Query("SELECT id FROM users")) {
      stored.insert(std::stoll(id));
    }
    return stored;
  }

  // Two copies under load; `signal` to every process of the primary, the standby promoted. How
  // long after the promotion the last failure came.
  Clock::duration FailOverAfter(int signal, const std::string& urlOptions = " connect_timeout=2",
                                const std::string& timeout = "5s") {
    auto a = StartPgCopy(Url(urlOptions), {{"USERS_DB_TIMEOUT", timeout}});
    auto b = StartPgCopy(Url(urlOptions), {{"USERS_DB_TIMEOUT", timeout}});
    EXPECT_GT(a->port, 0) << a->process.Stderr();
    EXPECT_GT(b->port, 0) << b->process.Stderr();
    if (a->port <= 0 || b->port <= 0) return {};
    Clock::time_point from, promoted;
    const Seen seen = RunThrough(
        {a->port, b->port},
        [&] {
          from = Clock::now();
          primary_.SignalAll(signal);
          std::this_thread::sleep_for(milliseconds(300));
          ASSERT_TRUE(standby_->Promote()) << standby_->Log();
          promoted = Clock::now();
        },
        std::chrono::seconds(40));
    ExpectNothingLost(seen, Stored());
    EXPECT_TRUE(a->process.Running());
    EXPECT_TRUE(b->process.Running());
    return from + seen.window - promoted;
  }

  pg_test::PgServer primary_;
  std::unique_ptr<pg_test::PgServer> standby_;
};

TEST_F(PgFailover, KilledPrimaryStandbyPromotedNoAcknowledgedCreateLost) {
  FailOverAfter(SIGKILL);
}

TEST_F(PgFailover, FrozenPrimaryStandbyPromotedCopiesMoveOnWithinConnectTimeout) {
  // A hung machine: sockets stay open, nothing answers; connect_timeout moves on.
  FailOverAfter(SIGSTOP);
  primary_.SignalAll(SIGKILL);  // never back: it would be a second primary
}

// Settings under which each new connection used to spend the request's whole deadline on the
// hung primary, and so never reached the promoted standby.
struct FrozenPrimarySetting {
  const char* name;
  const char* urlOptions;
  const char* timeout;  // USERS_DB_TIMEOUT
  std::chrono::seconds deadline;
};

void PrintTo(const FrozenPrimarySetting& s, std::ostream* os) { *os << s.name; }

class PgFailoverFrozenPrimary : public PgFailover,
                                public ::testing::WithParamInterface<FrozenPrimarySetting> {};

TEST_P(PgFailoverFrozenPrimary, CopiesReachThePromotedStandbyWithinADeadlineOfItsPromotion) {
  const FrozenPrimarySetting& s = GetParam();
  const Clock::duration afterPromotion = FailOverAfter(SIGSTOP, s.urlOptions, s.timeout);
  primary_.SignalAll(SIGKILL);
  // Requests already waiting on the hung primary when the standby was promoted fail at their
  // deadline; later ones go to the standby. The rest is slack for a busy machine.
  const auto ms = std::chrono::duration_cast<milliseconds>(afterPromotion).count();
  EXPECT_LT(afterPromotion, s.deadline + std::chrono::seconds(5));
  std::cout << "last failure " << ms << " ms after the promotion\n";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PgFailoverFrozenPrimary,
    ::testing::Values(
        FrozenPrimarySetting{"NoConnectTimeout", "", "5s", std::chrono::seconds(5)},
        // connect_timeout=1 is raised to 2 s, the whole deadline.
        FrozenPrimarySetting{"ConnectTimeout1Deadline2s", " connect_timeout=1", "2s",
                             std::chrono::seconds(2)}),
    [](const ::testing::TestParamInfo<FrozenPrimarySetting>& info) { return info.param.name; });

TEST_F(PgFailover, ACommitNotConfirmedByTheSynchronousStandbyIsNever200) {
  auto quick = StartPgCopy(Url(), {{"USERS_DB_TIMEOUT", "1s"}});
  auto patient = StartPgCopy(Url(), {{"USERS_DB_TIMEOUT", "30s"}});
  ASSERT_GT(quick->port, 0) << quick->process.Stderr();
  ASSERT_GT(patient->port, 0) << patient->process.Stderr();
  // The walsender stops: commits wait for the standby.
  const std::vector<std::string> walsender =
      primary_.Query("SELECT pid FROM pg_stat_replication");
  ASSERT_EQ(walsender.size(), 1u);
  ::kill(std::stoi(walsender[0]), SIGSTOP);

  // The deadline passes while the commit waits.
  const auto start = Clock::now();
  const Response timedOut = DoOn(quick->port, "POST", "/users", CreateBody(1, 1));
  EXPECT_EQ(timedOut.status, 503) << timedOut.body;
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));

  // The copy gave up on it but leaves its commit waiting for the standby: a cancel would end the
  // wait with the write committed on this server alone and shown to every reader, then lost if
  // the server were failed over.
  const auto waiting = [&] {
    return primary_.Query("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
  };
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(waiting(), std::vector<std::string>{"1"}) << "the timed-out commit's wait was ended";

  // Someone cancels the waits (an operator, a failover manager): the server says the commit is
  // done locally, after a warning; the reply must not be a success.
  Response cancelled;
  std::thread create(
      [&] { cancelled = DoOn(patient->port, "POST", "/users", CreateBody(2, 2)); });
  for (int i = 0; i < 1000 && waiting() != std::vector<std::string>{"2"}; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  primary_.Query(
      "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep' AND "
      "application_name = 'users-server-pg'");
  create.join();
  ::kill(std::stoi(walsender[0]), SIGCONT);
  EXPECT_EQ(cancelled.status, 503);
  EXPECT_EQ(cancelled.body, "database unavailable: write not confirmed by the synchronous standby\n");
  EXPECT_NE(patient->process.Stderr().find("synchronous"), std::string::npos);
}

// A failover recipe of docs/failover.md as its formation script runs it (tests/e2e/NAME up,
// crash-primary, freeze-primary, down DIR): two copies on the URL it gives (no connect_timeout),
// the primary lost at once (killed, or frozen as a hung machine), the standby promoted by the
// recipe's own means.
struct Recipe {
  const char* script;
  std::vector<const char*> programs;  // without them the test is skipped
  const char* packages;
  const char* ports;
  std::vector<const char*> logs;  // under DIR
};

class FailoverRecipe : public ::testing::TestWithParam<const char*> {
 protected:
  explicit FailoverRecipe(Recipe recipe) : recipe_(std::move(recipe)) {}

  void SetUp() override {
    if (std::getenv("USERS_PRIVATE_NET") == nullptr || ::geteuid() != 0) {
      GTEST_SKIP() << "needs root in a private network namespace (ports " << recipe_.ports << ")";
    }
    for (const char* program : recipe_.programs) {
      if (::access(program, X_OK) != 0) {
        GTEST_SKIP() << program << " not installed (packages " << recipe_.packages << ")";
      }
    }
    up_ = true;  // whatever `up` started is stopped, even when it fails
    url_ = Formation("up");
    ASSERT_TRUE(url_.starts_with("postgres://")) << url_ << Logs();
    // A URI without a user gets the local one the nodes trust.
    if (url_.find('@') == std::string::npos) {
      url_.insert(std::string_view("postgres://").size(), "postgres@");
    }
  }
  void TearDown() override {
    if (up_) Formation("down");
  }

  // Runs the formation script; its output's first line.
  std::string Formation(const std::string& command) {
    const std::string line = std::string(USERS_SOURCE_DIR) + "/tests/e2e/" + recipe_.script +
                             " " + command + " " + dir_.Path() + " 2>>" +
                             dir_.File("formation.err");
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      ::pclose(p);
    }
    return out.substr(0, out.find('\n'));
  }
  std::string Logs() const {
    std::string logs = ReadFile(dir_.File("formation.err"));
    for (const char* log : recipe_.logs) logs += ReadFile(dir_.File(log));
    return logs;
  }

  // The fault of the test's parameter under load; `thenLost` runs while the load goes on, with
  // the data directory of the node lost, and `settle` once every client is served again, before
  // the check that every acknowledged create is stored.
  void LoseThePrimary(std::chrono::seconds patience,
                      const std::function<void(const std::string&)>& thenLost = {},
                      const std::function<void()>& settle = {}) {
    auto a = StartPgCopy(url_);
    auto b = StartPgCopy(url_);
    ASSERT_GT(a->port, 0) << a->process.Stderr();
    ASSERT_GT(b->port, 0) << b->process.Stderr();
    std::string lost;
    const Seen seen = RunThrough(
        {a->port, b->port},
        [&] {
          lost = Formation(GetParam());
          if (!lost.empty() && thenLost) thenLost(lost);
        },
        patience);
    ASSERT_FALSE(lost.empty()) << Logs();
    if (settle) settle();
    std::set<long long> stored;
    // libpq alone would wait for good on a frozen first host.
    PGconn* conn = PQconnectdb((url_ + "&connect_timeout=2").c_str());
    PGresult* res = PQexec(conn, "SELECT id FROM users");
    for (int r = 0; r < PQntuples(res); ++r) stored.insert(std::stoll(PQgetvalue(res, r, 0)));
    PQclear(res);
    PQfinish(conn);
    ExpectNothingLost(seen, stored);
    EXPECT_TRUE(a->process.Running());
    EXPECT_TRUE(b->process.Running());
    // For docs/failover.md: how long clients saw 503.
    std::cout << "503 window: "
              << std::chrono::duration_cast<milliseconds>(seen.window).count() << " ms\n";
    // Far above what the recipes take (about 15 s), to hold on a busy machine; far below
    // pg_auto_failover's default minute (FAILOVER_TIMEOUTS=default), so that timeouts that no
    // longer apply are caught.
    if (std::getenv("FAILOVER_TIMEOUTS") == nullptr) {
      EXPECT_LT(seen.window, std::chrono::seconds(35)) << Logs();
    }
  }

  Recipe recipe_;
  TempDir dir_;
  std::string url_;
  bool up_ = false;
};

std::string FaultName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "crash-primary" ? "Crashed" : "Frozen";
}

// pg_auto_failover (tests/e2e/pg-auto-failover-formation): a monitor and two nodes in synchronous
// replication; the monitor promotes the secondary with the fast timeouts of
// tests/e2e/failover-timeouts.
class PgAutoFailover : public FailoverRecipe {
 protected:
  PgAutoFailover()
      : FailoverRecipe({"pg-auto-failover-formation", {"/usr/bin/pg_autoctl"},
                        "postgresql-15-auto-failover", "6000-6002",
                        {"monitor.log", "node1.log", "node2.log"}}) {}
};

TEST_P(PgAutoFailover, ThePrimaryLostTheSecondaryPromotedByTheMonitorNothingLost) {
  LoseThePrimary(std::chrono::seconds(120));
}

INSTANTIATE_TEST_SUITE_P(Formation, PgAutoFailover,
                         ::testing::Values("crash-primary", "freeze-primary"), FaultName);

// Patroni (tests/e2e/patroni-formation): one etcd member and two nodes in synchronous mode; the
// standby's Patroni takes the leader key once the primary's has expired, and promotes it.
class PatroniFailover : public FailoverRecipe {
 protected:
  PatroniFailover()
      : FailoverRecipe({"patroni-formation", {"/usr/bin/patroni", "/usr/bin/etcd"},
                        "patroni, etcd-server", "6001-6002, 6010-6011, 8008-8009",
                        {"etcd.log", "node1.log", "node2.log"}}) {}
};

TEST_P(PatroniFailover, ThePrimaryLostTheStandbyPromotedNothingLost) {
  if (std::string(GetParam()) == "crash-primary") {
    LoseThePrimary(std::chrono::seconds(60));
    return;
  }
  // The hung machine comes back while the copies still write, once the standby has taken over:
  // its server accepts writes again until its Patroni finds the key lost and demotes it. None of
  // those may be acknowledged, and the old primary rejoins as the new one's standby.
  LoseThePrimary(
      std::chrono::seconds(90),
      [&](const std::string& lost) {
        const auto from = Clock::now();
        std::string now;
        while (Clock::now() - from < std::chrono::seconds(60)) {
          now = Formation("primary");
          if (!now.empty() && now != lost) break;
          std::this_thread::sleep_for(milliseconds(200));
        }
        EXPECT_TRUE(!now.empty() && now != lost) << "no new primary: " << now;
        std::cout << "new primary seen "
                  << std::chrono::duration_cast<milliseconds>(Clock::now() - from).count()
                  << " ms after the freeze; thawed\n";
        Formation("thaw");
      },
      [&] { EXPECT_FALSE(Formation("healed").empty()) << Logs(); });
}

INSTANTIATE_TEST_SUITE_P(Formation, PatroniFailover,
                         ::testing::Values("crash-primary", "freeze-primary"), FaultName);

}  // namespace
}  // namespace e2e
