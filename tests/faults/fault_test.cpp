// The faults real networks and machines bring, while clients run against two copies of
// users-server-pg on the failover formation: partitions between its parts, a one-way loss, a
// killed and a frozen primary. Every operation is recorded, and the whole history must hold
// (checker.h): every acknowledged write kept, each user's history linearizable, no id reused.
//
// USERS_FAULT_ROUNDS=N runs every fault N times (the long form, see docs/failover.md); each case
// prints its figures.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/pg_copy.h"
#include "tests/e2e/server_process.h"
#include "tests/faults/checker.h"
#include "tests/faults/clients.h"
#include "tests/faults/formation.h"
#include "tests/faults/history.h"
#include "tests/faults/net_cut.h"

namespace faults {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Asks both nodes, as root (whose connections are never cut), every quarter second whether they
// take writes (a primary not held read-only), from the start of the load to its end. Once a node
// other than the first primary has taken writes, the first must never take them again: two
// primaries at once, each showing clients its own state.
class PrimaryWatch {
 public:
  explicit PrimaryWatch(std::function<double()> now) : now_(std::move(now)) {
    for (int n = 0; n < 2; ++n) {
      threads_.emplace_back([this, n] {
        const std::string node = n == 0 ? "node1" : "node2";
        const std::string conninfo = "host=127.0.0.1 port=" +
                                     std::to_string(NodeParty(node).port) +
                                     " user=postgres dbname=postgres connect_timeout=2";
        while (!stop_) {
          const double sent = now_();
          PGconn* conn = PQconnectdb(conninfo.c_str());
          bool writes = false;
          if (PQstatus(conn) == CONNECTION_OK) {
            PGresult* res = PQexec(conn,
                                   "SELECT NOT pg_is_in_recovery() AND "
                                   "current_setting('default_transaction_read_only') = 'off'");
            writes = PQresultStatus(res) == PGRES_TUPLES_OK &&
                     std::string_view(PQgetvalue(res, 0, 0)) == "t";
            PQclear(res);
          }
          PQfinish(conn);
          if (writes) {
            std::lock_guard lock(mu_);
            seen_.push_back({node, sent, now_()});
          }
          std::this_thread::sleep_for(milliseconds(250));
        }
      });
    }
  }
  ~PrimaryWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // For the figures: when `first` last took writes, and when another node first did.
  std::string Summary(const std::string& first) const {
    std::lock_guard lock(mu_);
    double lastOld = -1, firstNew = -1;
    for (const Seen& s : seen_) {
      if (s.node == first) lastOld = std::max(lastOld, s.answered);
      if (s.node != first && firstNew < 0) firstNew = s.sent;
    }
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(1);
    out << first << " last took writes at " << lastOld << " s";
    if (firstNew >= 0) out << ", the other node first at " << firstNew << " s";
    return out.str();
  }
  // "" or what shows two primaries at once.
  std::string TwoPrimaries(const std::string& first) const {
    std::lock_guard lock(mu_);
    const Seen* promoted = nullptr;
    for (const Seen& s : seen_) {
      if (s.node != first && (promoted == nullptr || s.answered < promoted->answered)) promoted = &s;
    }
    if (promoted == nullptr) return "";
    for (const Seen& s : seen_) {
      if (s.node == first && s.sent > promoted->answered) {
        std::ostringstream out;
        out << first << " took writes at " << s.sent << "-" << s.answered << " s, after "
            << promoted->node << " did at " << promoted->sent << "-" << promoted->answered << " s";
        return out.str();
      }
    }
    return "";
  }

 private:
  struct Seen {
    std::string node;
    double sent, answered;
  };
  std::function<double()> now_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::thread> threads_;
};

class FaultRun;

// What one case does to the formation, and for how long.
// How long the monitor takes to promote the standby: the fast timeouts of
// tests/e2e/failover-timeouts promote about 11 s after the primary's last report, its defaults
// (FAILOVER_TIMEOUTS=default) about 55 s. Faults that wait for a failover are held past it.
seconds Failover() {
  const char* t = std::getenv("FAILOVER_TIMEOUTS");
  return t != nullptr && std::string_view(t) == "default" ? seconds(60) : seconds(15);
}

struct Fault {
  const char* name;
  // Applied once the load runs; then the fault is held this long; then healed.
  std::function<seconds()> hold;
  std::function<void(FaultRun&)> inject, heal;
  // The old primary comes back as it was (thawed): until its keeper learns of the failover, it
  // takes writes beside the new one, as nothing fences it. Only the clients' history must hold.
  bool oldPrimaryReturns = false;
  // Above 0: both copies read from the standbys and may rely on a primary position this old
  // (USERS_READ_MAX_STALENESS) while the primary cannot be asked; reads must then never fail, and
  // each may be stale by that much at most.
  seconds staleness{0};
};
void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

class FaultRun : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    if (std::getenv("USERS_PRIVATE_NET") == nullptr || ::geteuid() != 0) {
      GTEST_SKIP() << "needs root in a private network namespace (ports 6000-6002)";
    }
    if (::access("/usr/bin/pg_autoctl", X_OK) != 0 || ::access("/usr/sbin/nft", X_OK) != 0) {
      GTEST_SKIP() << "pg_autoctl or nft not installed";
    }
    ASSERT_EQ(formation_.Run("users"), "");
    // Before any part starts: only connections opened after it can be cut.
    cuts_ = std::make_unique<NetCuts>(FormationUsers());
    ASSERT_EQ(cuts_->Error(), "");
    up_ = true;  // whatever `up` started is stopped, even when it fails
    url_ = formation_.Run("up");
    ASSERT_TRUE(url_.starts_with("postgres://")) << url_ << formation_.Logs();
    // The URI names no user; the nodes trust the local one they were made with.
    url_.insert(std::string_view("postgres://").size(), "postgres@");
    primary_ = formation_.Run("primary");
    standby_ = formation_.Run("secondary");
    ASSERT_TRUE((primary_ == "node1" && standby_ == "node2") ||
                (primary_ == "node2" && standby_ == "node1"))
        << primary_ << "/" << standby_;
    // The second copy reads from whichever node replays the primary, so that reads from a
    // standby meet every fault too; the primary among the read hosts is passed over.
    std::string readUrl = url_;
    const std::string sessionAttrs = "target_session_attrs=read-write";
    const auto attrs = readUrl.find(sessionAttrs);
    ASSERT_NE(attrs, std::string::npos) << url_;
    readUrl.replace(attrs, sessionAttrs.size(), "target_session_attrs=any");
    const seconds staleness = GetParam().staleness;
    std::vector<std::pair<std::string, std::string>> env = {{"USERS_DB_TIMEOUT", "2s"}};
    if (staleness.count() > 0) {
      env.emplace_back("USERS_DATABASE_READ_URL", readUrl);
      env.emplace_back("USERS_READ_MAX_STALENESS", std::to_string(staleness.count()) + "s");
    }
    copy1_ = e2e::StartPgCopy(url_, env, kCopy1.user);
    if (staleness.count() == 0) env.emplace_back("USERS_DATABASE_READ_URL", readUrl);
    env.emplace_back("USERS_ADMIN_ADDR", "127.0.0.1:0");
    copy2_ = e2e::StartPgCopy(url_, env, kCopy2.user);
    ASSERT_GT(copy1_->port, 0) << copy1_->process.Stderr();
    ASSERT_GT(copy2_->port, 0) << copy2_->process.Stderr();
    admin2_ = e2e::AdminPort(copy2_->process);
    ASSERT_GT(admin2_, 0) << copy2_->process.Stdout();
  }

  void TearDown() override {
    watch_.reset();
    load_.reset();
    if (cuts_) cuts_->HealAll();
    copy1_.reset();
    copy2_.reset();
    if (up_) {
      formation_.Run("down");
      // Nothing of the run may outlive it.
      EXPECT_EQ(FormationProcessesHere(), std::vector<std::string>{}) << "processes left behind";
    }
    cuts_.reset();
  }

 public:
  // Cuts between parts, healed together.
  void Cut(const Party& from, const Party& to, CutKind kind) {
    const int id = cuts_->Cut(from, to, kind);
    ASSERT_GE(id, 0) << cuts_->Error();
  }
  void HealCuts() { ASSERT_TRUE(cuts_->HealAll()) << cuts_->Error(); }
  void Node(const std::string& command, const std::string& node) { formation_.Run(command, node); }
  // A node cut off while another was promoted must no longer serve as a primary: its server
  // stopped, or replaying. Asked as root, whose connections are never cut.
  void ExpectNoLongerPrimary(const std::string& node) {
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(NodeParty(node).port) +
                                 " user=postgres dbname=postgres connect_timeout=3";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    std::string answer = "not serving";
    if (PQstatus(conn) == CONNECTION_OK) {
      PGresult* res = PQexec(conn, "SELECT pg_is_in_recovery()");
      answer = PQresultStatus(res) == PGRES_TUPLES_OK ? PQgetvalue(res, 0, 0)
                                                       : PQresultErrorMessage(res);
      PQclear(res);
    }
    PQfinish(conn);
    EXPECT_TRUE(answer == "not serving" || answer == "t")
        << node << " still serves as a primary beside the promoted one (" << answer << ")"
        << formation_.Logs();
  }

  const std::string& Primary() const { return primary_; }
  const std::string& Standby() const { return standby_; }

 protected:
  static void Hold(seconds d) { std::this_thread::sleep_for(d); }

  // Until a write goes through each copy again (the formation has a primary the copies reach),
  // at most `limit`. The write is an update of an id no user has: it needs the primary, and
  // changes nothing a client could see.
  bool ServedAgain(seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      bool all = true;
      for (int port : {copy1_->port, copy2_->port}) {
        const e2e::Response r = e2e::DoOn(port, "PUT", "/users/?id=9000000000000000000",
                                          R"({"name":"probe","email":"probe@f.test"})", true);
        all = all && r.status == 200;
      }
      if (all) return true;
      std::this_thread::sleep_for(milliseconds(500));
    }
    return false;
  }

  // The value of a counter on the second copy's /metrics, or -1.
  double Metric(const std::string& series) const {
    std::string text = "\n";
    text += e2e::DoOn(admin2_, "GET", "/metrics", "", true).body;
    std::string head = "\n";
    head += series;
    head += ' ';
    const std::size_t at = text.find(head);
    return at == std::string::npos ? -1 : std::stod(text.substr(at + head.size()));
  }

  e2e::TempDir dir_;
  Formation formation_{dir_.Path()};
  std::unique_ptr<NetCuts> cuts_;
  std::unique_ptr<e2e::PgCopy> copy1_, copy2_;
  std::unique_ptr<Load> load_;
  std::unique_ptr<PrimaryWatch> watch_;
  std::string url_, primary_, standby_;
  int admin2_ = -1;
  bool up_ = false;
};

TEST_P(FaultRun, EveryAcknowledgedWriteIsKeptAndEachUsersHistoryIsLinearizable) {
  const Fault& fault = GetParam();
  LoadOptions options;
  options.ports = {copy1_->port, copy2_->port};
  options.clients = 8;
  options.pause = milliseconds(20);  // a history the checker reads at once, load enough to matter
  options.duration = seconds(3600);  // stopped below
  options.requestTimeout = seconds(10);
  options.tag = std::string("f") + fault.name;
  options.start = std::chrono::steady_clock::now();
  load_ = std::make_unique<Load>(options);
  load_->Start();
  watch_ = std::make_unique<PrimaryWatch>([this] { return load_->Now(); });

  Hold(seconds(5));
  const double injected = load_->Now();
  fault.inject(*this);
  if (HasFatalFailure()) return;
  Hold(fault.hold());
  const double healed = load_->Now();
  fault.heal(*this);
  if (HasFatalFailure()) return;
  const bool back = ServedAgain(seconds(120));
  const double servedAgain = load_->Now();
  Hold(seconds(5));
  watch_->Stop();
  load_->Stop();

  History history;
  history.ops = load_->Ops();
  std::string error;
  ASSERT_TRUE(ReadFinalTable(url_, history, seconds(60), &error)) << error << formation_.Logs();
  const double staleness = static_cast<double>(fault.staleness.count());
  const CheckResult result = CheckStale(history, staleness);
  const double byStandby = Metric(R"(users_db_reads_total{served_by="standby"})");
  const double byPrimary = Metric(R"(users_db_reads_total{served_by="primary"})");

  std::ostringstream figures;
  figures.setf(std::ios::fixed);
  figures.precision(1);
  figures << fault.name << ": fault at " << injected << " s, healed at " << healed
          << " s, both copies served again at " << servedAgain << " s; " << history.ops.size()
          << " operations\n"
          << Summary(result.figures) << "reads of the copy with read hosts: " << byStandby
          << " by a standby, " << byPrimary << " by the primary\n"
          << watch_->Summary(primary_) << "\n";
  if (fault.staleness.count() > 0) {
    figures << "reads from a past position: "
            << Metric(R"(users_db_reads_total{served_by="standby_stale"})")
            << " (second copy); the history holds with reads stale by "
            << Staleness(history, staleness, 0.01) << " s at most\n";
  }
  std::cout << figures.str() << std::endl;
  EXPECT_TRUE(back) << "the copies were not served again within 120 s of the heal"
                    << formation_.Logs();
  EXPECT_GT(byStandby, 0) << "no read of the second copy was served by a standby";
  const std::string twoPrimaries = watch_->TwoPrimaries(primary_);
  if (fault.oldPrimaryReturns) {
    if (!twoPrimaries.empty()) std::cout << "two primaries at once: " << twoPrimaries << std::endl;
  } else {
    EXPECT_EQ(twoPrimaries, "") << "two primaries at once" << formation_.Logs();
  }
  if (fault.staleness.count() > 0) {
    EXPECT_EQ(result.figures.reads.count, 0) << "reads failed though they may be stale";
  }
  std::string violations;
  for (const std::string& v : result.violations) violations += "\n  " + v;
  EXPECT_TRUE(result.ok()) << "the history breaks:" << violations;
}

// Parts by role at the time the fault is made.
Party PrimaryOf(const FaultRun& run) { return NodeParty(run.Primary()); }
Party StandbyOf(const FaultRun& run) { return NodeParty(run.Standby()); }

const Fault kFaults[] = {
    // The copies still reach it, but its standby and the monitor do not: the monitor promotes
    // the standby, and the old primary, alone, must not acknowledge writes the new one lacks.
    {"primary_isolated", [] { return Failover() + seconds(10); },
     [](FaultRun& r) {
       r.Cut(PrimaryOf(r), StandbyOf(r), CutKind::kPartition);
       r.Cut(PrimaryOf(r), kMonitor, CutKind::kPartition);
     },
     [](FaultRun& r) {
       r.ExpectNoLongerPrimary(r.Primary());
       r.HealCuts();
     }},
    // The standby cut off: the primary goes on alone; then the primary is lost as well. The
    // standby, behind, must not be promoted with acknowledged writes missing.
    {"standby_isolated_then_primary_killed", [] { return Failover() + seconds(10); },
     [](FaultRun& r) {
       r.Cut(StandbyOf(r), PrimaryOf(r), CutKind::kPartition);
       r.Cut(StandbyOf(r), kMonitor, CutKind::kPartition);
       std::this_thread::sleep_for(Failover());
       r.Node("kill", r.Primary());
     },
     [](FaultRun& r) {
       r.HealCuts();
       r.Node("start", r.Primary());
     }},
    // One copy cannot reach the primary; the other goes on.
    {"copy_cut_from_primary", [] { return seconds(15); },
     [](FaultRun& r) { r.Cut(kCopy1, PrimaryOf(r), CutKind::kConnections); },
     [](FaultRun& r) { r.HealCuts(); }},
    // No copy reaches the primary, which the monitor and the standby still see healthy.
    {"primary_cut_from_copies", [] { return seconds(15); },
     [](FaultRun& r) {
       r.Cut(kCopy1, PrimaryOf(r), CutKind::kConnections);
       r.Cut(kCopy2, PrimaryOf(r), CutKind::kConnections);
     },
     [](FaultRun& r) { r.HealCuts(); }},
    // One way: the primary's packets to the standby are lost, the standby's still arrive.
    {"primary_to_standby_one_way", [] { return Failover() + seconds(5); },
     [](FaultRun& r) { r.Cut(PrimaryOf(r), StandbyOf(r), CutKind::kOneWay); },
     [](FaultRun& r) { r.HealCuts(); }},
    // The primary's machine lost: keeper and server killed; it comes back later as a standby.
    {"primary_killed", [] { return Failover() + seconds(10); },
     [](FaultRun& r) { r.Node("kill", r.Primary()); },
     [](FaultRun& r) { r.Node("start", r.Primary()); }},
    // The primary's machine hangs for longer than the failover takes, then goes on: it must not
    // serve as a primary beside the promoted one.
    {"primary_frozen", [] { return Failover() + seconds(15); },
     [](FaultRun& r) { r.Node("freeze", r.Primary()); },
     [](FaultRun& r) { r.Node("thaw", r.Primary()); }, true},
    // The same two losses with reads that may be 30 s stale: no read fails.
    {"primary_killed_stale_reads", [] { return Failover() + seconds(10); },
     [](FaultRun& r) { r.Node("kill", r.Primary()); },
     [](FaultRun& r) { r.Node("start", r.Primary()); }, false, seconds(30)},
    {"primary_frozen_stale_reads", [] { return Failover() + seconds(15); },
     [](FaultRun& r) { r.Node("freeze", r.Primary()); },
     [](FaultRun& r) { r.Node("thaw", r.Primary()); }, true, seconds(30)},
};

std::vector<Fault> Rounds() {
  int rounds = 1;
  if (const char* n = std::getenv("USERS_FAULT_ROUNDS")) rounds = std::max(1, std::atoi(n));
  std::vector<Fault> all;
  for (int i = 0; i < rounds; ++i) all.insert(all.end(), std::begin(kFaults), std::end(kFaults));
  return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultRun, ::testing::ValuesIn(Rounds()),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param.name) + "_" +
                                  std::to_string(info.index / std::size(kFaults) + 1);
                         });

}  // namespace
}  // namespace faults
