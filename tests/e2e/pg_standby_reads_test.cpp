// users-server-pg reading from two hot standbys: one copy takes the writes, another the reads,
// and no read that starts after a write was acknowledged shows an older state, while a standby
// is healthy, paused, frozen, or crashed and started again. The standbys serve most reads when
// they can, and a recovered one is used again without a restart of the copy.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pg_copy.h"
#include "tests/pgserver/pg_server.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kWriters = 2;
constexpr int kHotPerWriter = 3;
constexpr int kHot = kWriters * kHotPerWriter;
constexpr int kReaders = 3;

// The value of the sample `series` (name and labels as written) in an exposition, or -1.
double Sample(const std::string& text, const std::string& series) {
  const std::string head = "\n" + series + " ";
  const std::size_t at = ("\n" + text).find(head);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + head.size() - 1));
}

std::string Metrics(int adminPort) {
  Client c(adminPort);
  c.Send("GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return c.Read().body;
}

const std::string kByStandby = R"(users_db_reads_total{served_by="standby"})";
const std::string kByPrimary = R"(users_db_reads_total{served_by="primary"})";

// The k of the name "vk" of the user `id` in a reply (one user or a list), or -1.
long long VersionIn(const std::string& body, long long id) {
  std::string head = R"({"id":)";
  head += std::to_string(id);
  head += R"(,"name":"v)";
  const std::size_t at = body.find(head);
  if (at == std::string::npos) return -1;
  try {
    return std::stoll(body.substr(at + head.size(), 20));
  } catch (const std::exception&) {
    return -1;
  }
}

bool Holds(const std::string& body, long long id) {
  std::string head = R"({"id":)";
  head += std::to_string(id);
  head += ",";
  return body.find(head) != std::string::npos;
}

// Reads by one node of the users table since it started: a fetch of several ids in one statement
// counts a read per row, a list one per statement.
long long NodeReads(const pg_test::PgServer& pg) {
  const auto rows = pg.Query(
      "SELECT coalesce(sum(CASE WHEN query LIKE '%users.id = k.id%' OR query LIKE "
      "'%WHERE id = $1%' THEN rows ELSE calls END), 0) FROM pg_stat_statements "
      "WHERE query LIKE 'SELECT%FROM users%'");
  return rows.size() == 1 && !rows[0].starts_with("ERROR") ? std::stoll(rows[0]) : -1;
}

// What the readers saw, counted by phase.
struct Tally {
  std::atomic<long> total{0}, failed{0}, stale{0};
};

struct Load {
  std::array<long long, kHot> hotIds{};
  std::array<std::atomic<long long>, kHot> acked{};  // last acknowledged version of each
  std::atomic<long long> newest{0};                  // highest id whose create was acknowledged
  std::atomic<int> phase{0};
  std::array<Tally, 4> tally;
  std::atomic<long> writes{0}, failedWrites{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<long long> created;  // acknowledged creates
  std::vector<std::string> wrong;  // the first stale and failed replies
};

void Note(Load& load, const std::string& what) {
  std::lock_guard lock(load.mu);
  if (load.wrong.size() < 20) {
    load.wrong.push_back("phase " + std::to_string(load.phase.load()) + ": " + what);
  }
}

void Write(Load& load, int port, int writer) {
  std::array<long long, kHotPerWriter> version{};
  for (int i = 0; !load.stop; ++i) {
    Response r;
    if (i % 5 == 4) {
      r = DoOn(port, "POST", "/users", CreateBody(100 + writer, i));
      if (const long long id = IdOf(r); id > 0) {
        {
          std::lock_guard lock(load.mu);
          load.created.push_back(id);
        }
        long long seen = load.newest.load();
        while (seen < id && !load.newest.compare_exchange_weak(seen, id)) {
        }
      }
    } else {
      // Each hot user has one writer: its versions are acknowledged in order.
      const int own = i % kHotPerWriter;
      const int slot = writer * kHotPerWriter + own;
      const long long k = version[own] + 1;
      std::string body = R"({"name":"v)";
      body += std::to_string(k);
      body += R"(","email":"hot)";
      body += std::to_string(slot);
      body += R"(@x"})";
      std::string target = "/users/?id=";
      target += std::to_string(load.hotIds[slot]);
      r = DoOn(port, "PUT", target, body);
      if (r.status == 200) {
        version[own] = k;
        load.acked[slot] = k;
      }
    }
    ++load.writes;
    if (r.status != 200) {
      ++load.failedWrites;
      Note(load, "write " + std::to_string(r.status) + " " + r.body);
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void Read(Load& load, int port, int reader) {
  for (int i = 0; !load.stop; ++i) {
    Tally& tally = load.tally[load.phase];
    // What was acknowledged before the request goes out.
    std::array<long long, kHot> before{};
    for (int s = 0; s < kHot; ++s) before[s] = load.acked[s];
    const long long newest = load.newest;
    const int hot = (i * 7 + reader) % kHot;
    const int kind = i % 25;  // 0-4: the newest user, 24: the list, else a hot user
    std::string target = "/users";
    if (kind != 24) {
      target += "/?id=";
      target += std::to_string(kind < 5 ? newest : load.hotIds[hot]);
    }
    const Response r = DoOn(port, "GET", target, "");
    ++tally.total;
    std::string stale;
    if (r.status == 404) {
      stale = "404 for an acknowledged create";
    } else if (r.status != 200) {
      ++tally.failed;
      Note(load, "GET " + target + ": " + std::to_string(r.status) + " " + r.body);
      continue;
    } else if (kind < 5 && !Holds(r.body, newest)) {
      stale = "not the user asked for";
    } else if (kind == 24 && !Holds(r.body, newest)) {
      stale = "list without user " + std::to_string(newest);
    }
    // A hot user's reply, or every hot user in the list.
    for (int s = 0; s < kHot && stale.empty() && kind >= 5; ++s) {
      if (kind != 24 && s != hot) continue;
      const long long got = VersionIn(r.body, load.hotIds[s]);
      if (got < before[s]) {
        stale = "user " + std::to_string(load.hotIds[s]) + " at v" + std::to_string(got) +
                ", v" + std::to_string(before[s]) + " acknowledged";
      }
    }
    if (!stale.empty()) {
      ++tally.stale;
      Note(load, "STALE GET " + target + ": " + stale + "; reply " + std::to_string(r.status) +
                     " " + r.body.substr(0, 200));
    }
  }
}

class PgStandbyReads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!primary_.Available()) GTEST_SKIP() << primary_.Reason();
    // Counts statements on each node, standbys included; the standbys inherit the setting.
    primary_.Query("ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'");
    ASSERT_TRUE(primary_.Stop());
    ASSERT_TRUE(primary_.Start()) << primary_.Log();
    ASSERT_EQ(primary_.Query("CREATE EXTENSION pg_stat_statements"), std::vector<std::string>{});
    for (auto& standby : standbys_) {
      standby = std::make_unique<pg_test::PgServer>(pg_test::PgServer::StandbyOf{primary_});
    }
    ASSERT_TRUE(AwaitStreaming(2));
  }

  // Waits up to 30 s until `n` standbys stream from the primary.
  bool AwaitStreaming(int n) const {
    const std::vector<std::string> want{std::to_string(n)};
    for (int i = 0; i < 300; ++i) {
      if (primary_.Query("SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'") ==
          want) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  std::unique_ptr<PgCopy> StartCopy() const {
    return StartPgCopy(primary_.Url(), {{"USERS_DATABASE_READ_URL",
                                         "host=" + standbys_[0]->SocketDir() + "," +
                                             standbys_[1]->SocketDir() +
                                             " user=postgres dbname=postgres"},
                                        {"USERS_DB_TIMEOUT", "5s"},
                                        {"USERS_ADMIN_ADDR", "127.0.0.1:0"}});
  }

  // Waits up to `patience` until `done`, checking every 200 ms.
  static bool Within(seconds patience, const std::function<bool()>& done) {
    const auto until = Clock::now() + patience;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return true;
  }

  pg_test::PgServer primary_;
  std::array<std::unique_ptr<pg_test::PgServer>, 2> standbys_;
};

TEST_F(PgStandbyReads, NoReadIsStaleOrFailsWhileStandbysPauseFreezeAndCrash) {
  auto writes = StartCopy();
  auto reads = StartCopy();
  ASSERT_GT(writes->port, 0) << writes->process.Stderr();
  ASSERT_GT(reads->port, 0) << reads->process.Stderr();
  const int admin = AdminPort(reads->process);
  ASSERT_GT(admin, 0) << reads->process.Stdout();

  Load load;
  for (int s = 0; s < kHot; ++s) {
    std::string body = R"({"name":"v0","email":"hot)";
    body += std::to_string(s);
    body += R"(@x"})";
    load.hotIds[s] = IdOf(DoOn(writes->port, "POST", "/users", body));
    ASSERT_GT(load.hotIds[s], 0);
  }
  load.newest = load.hotIds[kHot - 1];

  // Stops the load however the test ends.
  struct Threads {
    Load& load;
    std::vector<std::thread> all;
    void Stop() {
      load.stop = true;
      for (auto& t : all) t.join();
      all.clear();
    }
    ~Threads() { Stop(); }
  } threads{load, {}};
  for (int w = 0; w < kWriters; ++w) threads.all.emplace_back(Write, std::ref(load), writes->port, w);
  for (int r = 0; r < kReaders; ++r) threads.all.emplace_back(Read, std::ref(load), reads->port, r);

  struct Counts {
    double byStandby, byPrimary, behind, unavailable, error;
  };
  const auto count = [&] {
    const std::string m = Metrics(admin);
    return Counts{Sample(m, kByStandby), Sample(m, kByPrimary),
                  Sample(m, R"(users_db_read_fallbacks_total{reason="behind"})"),
                  Sample(m, R"(users_db_read_fallbacks_total{reason="unavailable"})"),
                  Sample(m, R"(users_db_read_fallbacks_total{reason="error"})")};
  };
  const auto report = [&](int phase, const char* name, Counts from, Counts to) {
    const Tally& t = load.tally[phase];
    const double standby = to.byStandby - from.byStandby;
    const double all = standby + to.byPrimary - from.byPrimary;
    std::cout << "phase " << phase << " (" << name << "): reads " << t.total << ", stale "
              << t.stale << ", failed " << t.failed << ", served by standbys "
              << (all > 0 ? 100 * standby / all : 0) << "% (" << standby << " of " << all
              << " by the copy's count); fallbacks behind " << to.behind - from.behind
              << ", unavailable " << to.unavailable - from.unavailable << ", error "
              << to.error - from.error << "\n";
    return all > 0 ? standby / all : 0;
  };

  // Phase 1, healthy: the standbys serve most reads, by their own count and the copy's.
  const Counts started = count();
  std::this_thread::sleep_for(seconds(2));
  report(0, "warm-up", started, count());
  std::array<long long, 3> nodesFrom{NodeReads(primary_), NodeReads(*standbys_[0]),
                                     NodeReads(*standbys_[1])};
  const Counts healthyFrom = count();
  load.phase = 1;
  std::this_thread::sleep_for(seconds(5));
  const Counts healthyTo = count();
  load.phase = 2;
  std::array<long long, 3> nodesTo{NodeReads(primary_), NodeReads(*standbys_[0]),
                                   NodeReads(*standbys_[1])};
  const double healthyShare = report(1, "healthy", healthyFrom, healthyTo);
  EXPECT_GE(healthyShare, 0.8) << "the copy counts too few reads on the standbys";
  const long long onPrimary = nodesTo[0] - nodesFrom[0];
  const long long onStandbys = nodesTo[1] - nodesFrom[1] + nodesTo[2] - nodesFrom[2];
  std::cout << "  on the nodes: primary " << onPrimary << ", standby 0 " << nodesTo[1] - nodesFrom[1]
            << ", standby 1 " << nodesTo[2] - nodesFrom[2] << "\n";
  EXPECT_GT(onStandbys, 0);
  EXPECT_GE(onStandbys, 4 * onPrimary) << "the nodes count too few reads on the standbys";

  // Phase 2: standby 0 stops replaying (it falls behind), standby 1 hangs.
  const Counts& stalledFrom = healthyTo;
  standbys_[0]->Query("SELECT pg_wal_replay_pause()");
  standbys_[1]->SignalAll(SIGSTOP);
  std::this_thread::sleep_for(seconds(8));
  const std::string stalledMetrics = Metrics(admin);
  const Counts stalledTo = count();
  load.phase = 3;
  report(2, "standby 0 paused, standby 1 frozen", stalledFrom, stalledTo);
  const double lag = Sample(stalledMetrics, R"(users_db_standby_replay_lag_bytes{standby="0"})");
  std::cout << "  replay lag of standby 0: " << lag << " bytes\n";
  EXPECT_GT(lag, 0);

  // Phase 3: both back; then standby 0 crashes and starts again.
  const Counts& crashFrom = stalledTo;
  standbys_[1]->SignalAll(SIGCONT);
  standbys_[0]->Query("SELECT pg_wal_replay_resume()");
  std::this_thread::sleep_for(seconds(2));
  standbys_[0]->SignalAll(SIGKILL);
  std::this_thread::sleep_for(seconds(1));
  ASSERT_TRUE(standbys_[0]->Start()) << standbys_[0]->Log();
  EXPECT_TRUE(AwaitStreaming(2));
  const Counts restarted = count();
  EXPECT_TRUE(Within(seconds(60), [&] { return count().byStandby > restarted.byStandby + 50; }))
      << "the standbys serve no reads again";
  // With standby 1 behind, the restarted standby 0 is the one to serve.
  const long long sb0From = NodeReads(*standbys_[0]);
  standbys_[1]->Query("SELECT pg_wal_replay_pause()");
  EXPECT_TRUE(Within(seconds(60), [&] { return NodeReads(*standbys_[0]) > sb0From + 50; }))
      << "the restarted standby serves no reads";
  standbys_[1]->Query("SELECT pg_wal_replay_resume()");
  std::this_thread::sleep_for(seconds(2));
  const Counts crashTo = count();
  threads.Stop();
  report(3, "standby 0 crashed and started again", crashFrom, crashTo);

  long failed = 0, stale = 0;
  for (const Tally& t : load.tally) {
    failed += t.failed;
    stale += t.stale;
  }
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(load.failedWrites, 0);
  EXPECT_GT(load.tally[2].total, 50);
  EXPECT_EQ(load.wrong, std::vector<std::string>{}) << reads->process.Stderr();

  // Every acknowledged write is on the primary, at its last acknowledged version or later.
  std::set<long long> stored;
  for (const std::string& id : primary_.Query("SELECT id FROM users")) stored.insert(std::stoll(id));
  for (const long long id : load.created) EXPECT_TRUE(stored.contains(id)) << "lost: " << id;
  for (int s = 0; s < kHot; ++s) {
    const auto name =
        primary_.Query("SELECT name FROM users WHERE id = " + std::to_string(load.hotIds[s]));
    ASSERT_EQ(name.size(), 1u);
    EXPECT_GE(std::stoll(name[0].substr(1)), load.acked[s]) << "user " << load.hotIds[s];
  }
  std::cout << "writes " << load.writes << " (" << load.created.size() << " creates)\n";
  EXPECT_TRUE(writes->process.Running());
  EXPECT_TRUE(reads->process.Running());
}

}  // namespace
}  // namespace e2e
