// The faults real networks and machines bring, while clients run against two copies of
// users-server-pg on the failover formation: partitions between its parts, a one-way loss, a
// killed and a frozen primary. Every operation is recorded, and the whole history must hold
// (checker.h): every acknowledged write kept, each user's history linearizable, no id reused.
//
// USERS_FAULT_ROUNDS=N runs every fault N times (the long form, see docs/failover.md); each case
// prints its figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/pg_copy.h"
#include "tests/e2e/server_process.h"
#include "tests/faults/checker.h"
#include "tests/faults/clients.h"
#include "tests/faults/history.h"
#include "tests/faults/net_cut.h"

namespace faults {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Party kMonitor{"usersf-mon", 6000};
const Party kCopy1{"usersf-c1", 0};
const Party kCopy2{"usersf-c2", 0};

Party NodeParty(const std::string& node) {
  return node == "node1" ? Party{"usersf-n1", 6001} : Party{"usersf-n2", 6002};
}

// The formation script, run on a directory of its own.
class Formation {
 public:
  explicit Formation(std::string dir) : dir_(std::move(dir)) {}
  // Its output's first line ("" on failure; the errors go to DIR/formation.err).
  std::string Run(const std::string& command, const std::string& node = "") const {
    const std::string line = std::string(USERS_SOURCE_DIR) + "/tests/faults/formation " +
                             command + " " + dir_ + (node.empty() ? "" : " " + node) + " 2>>" +
                             dir_ + "/formation.err";
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      ::pclose(p);
    }
    return out.substr(0, out.find('\n'));
  }
  std::string Logs() const {
    std::string all;
    for (const char* name : {"formation.err", "monitor.log", "node1.log", "node2.log"}) {
      const std::string text = e2e::ReadFile(dir_ + "/" + name);
      // The end of each says most.
      all += std::string("\n== ") + name + "\n" +
             (text.size() > 4000 ? text.substr(text.size() - 4000) : text);
    }
    return all;
  }

 private:
  std::string dir_;
};

class FaultRun;

// What one case does to the formation, and for how long.
struct Fault {
  const char* name;
  // Applied once the load runs; then the fault is held this long; then healed.
  seconds hold;
  std::function<void(FaultRun&)> inject, heal;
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
    cuts_ = std::make_unique<NetCuts>(std::vector<std::string>{
        kMonitor.user, "usersf-n1", "usersf-n2", kCopy1.user, kCopy2.user});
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
    const std::vector<std::pair<std::string, std::string>> env = {{"USERS_DB_TIMEOUT", "2s"}};
    copy1_ = e2e::StartPgCopy(url_, env, kCopy1.user);
    copy2_ = e2e::StartPgCopy(url_, env, kCopy2.user);
    ASSERT_GT(copy1_->port, 0) << copy1_->process.Stderr();
    ASSERT_GT(copy2_->port, 0) << copy2_->process.Stderr();
  }

  void TearDown() override {
    load_.reset();
    if (cuts_) cuts_->HealAll();
    copy1_.reset();
    copy2_.reset();
    if (up_) {
      formation_.Run("down");
      // Nothing of the run may outlive it.
      std::string left;
      if (FILE* p = ::popen("pgrep -a -u usersf-mon,usersf-n1,usersf-n2,usersf-c1,usersf-c2", "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) left += buf;
        ::pclose(p);
      }
      EXPECT_EQ(left, "") << "processes left behind";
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

  e2e::TempDir dir_;
  Formation formation_{dir_.Path()};
  std::unique_ptr<NetCuts> cuts_;
  std::unique_ptr<e2e::PgCopy> copy1_, copy2_;
  std::unique_ptr<Load> load_;
  std::string url_, primary_, standby_;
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

  Hold(seconds(5));
  const double injected = load_->Now();
  fault.inject(*this);
  if (HasFatalFailure()) return;
  Hold(fault.hold);
  const double healed = load_->Now();
  fault.heal(*this);
  if (HasFatalFailure()) return;
  const bool back = ServedAgain(seconds(120));
  const double servedAgain = load_->Now();
  Hold(seconds(5));
  load_->Stop();

  History history;
  history.ops = load_->Ops();
  std::string error;
  ASSERT_TRUE(ReadFinalTable(url_, history, seconds(60), &error)) << error << formation_.Logs();
  const CheckResult result = Check(history);

  std::ostringstream figures;
  figures.setf(std::ios::fixed);
  figures.precision(1);
  figures << fault.name << ": fault at " << injected << " s, healed at " << healed
          << " s, both copies served again at " << servedAgain << " s; " << history.ops.size()
          << " operations\n"
          << Summary(result.figures);
  std::cout << figures.str() << std::endl;
  EXPECT_TRUE(back) << "the copies were not served again within 120 s of the heal"
                    << formation_.Logs();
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
    {"primary_isolated", seconds(75),
     [](FaultRun& r) {
       r.Cut(PrimaryOf(r), StandbyOf(r), CutKind::kPartition);
       r.Cut(PrimaryOf(r), kMonitor, CutKind::kPartition);
     },
     [](FaultRun& r) { r.HealCuts(); }},
    // The standby cut off: the primary goes on alone; then the primary is lost as well. The
    // standby, behind, must not be promoted with acknowledged writes missing.
    {"standby_isolated_then_primary_killed", seconds(40),
     [](FaultRun& r) {
       r.Cut(StandbyOf(r), PrimaryOf(r), CutKind::kPartition);
       r.Cut(StandbyOf(r), kMonitor, CutKind::kPartition);
       std::this_thread::sleep_for(seconds(30));
       r.Node("kill", r.Primary());
     },
     [](FaultRun& r) {
       r.HealCuts();
       r.Node("start", r.Primary());
     }},
    // One copy cannot reach the primary; the other goes on.
    {"copy_cut_from_primary", seconds(20),
     [](FaultRun& r) { r.Cut(kCopy1, PrimaryOf(r), CutKind::kConnections); },
     [](FaultRun& r) { r.HealCuts(); }},
    // No copy reaches the primary, which the monitor and the standby still see healthy.
    {"primary_cut_from_copies", seconds(20),
     [](FaultRun& r) {
       r.Cut(kCopy1, PrimaryOf(r), CutKind::kConnections);
       r.Cut(kCopy2, PrimaryOf(r), CutKind::kConnections);
     },
     [](FaultRun& r) { r.HealCuts(); }},
    // One way: the primary's packets to the standby are lost, the standby's still arrive.
    {"primary_to_standby_one_way", seconds(30),
     [](FaultRun& r) { r.Cut(PrimaryOf(r), StandbyOf(r), CutKind::kOneWay); },
     [](FaultRun& r) { r.HealCuts(); }},
    // The primary's machine lost: keeper and server killed; it comes back later as a standby.
    {"primary_killed", seconds(75), [](FaultRun& r) { r.Node("kill", r.Primary()); },
     [](FaultRun& r) { r.Node("start", r.Primary()); }},
    // The primary's machine hangs for longer than the failover takes, then goes on: it must not
    // serve as a primary beside the promoted one.
    {"primary_frozen", seconds(80), [](FaultRun& r) { r.Node("freeze", r.Primary()); },
     [](FaultRun& r) { r.Node("thaw", r.Primary()); }},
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
