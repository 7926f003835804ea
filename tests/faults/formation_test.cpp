// The failover formation of the fault runs (tests/faults/formation), each part under a user of its
// own, with cuts between its parts: replication stops while the nodes are partitioned and goes on
// once healed, a one-way cut lets the primary's WAL through but not the standby's answers, a
// client cut from the primary leaves another client's way open, and down leaves no process.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/faults/formation.h"
#include "tests/faults/net_cut.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::pair<std::string, int> Shell(const std::string& line) {
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return {"", -1};
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Polls `done` until it holds or `patience` runs out.
bool Eventually(const std::function<bool()>& done, Clock::duration patience) {
  const auto end = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// The first field of the first row of `sql` run as root over TCP on `port` (root's connections
// are never cut), or "ERROR: ...".
std::string Query(int port, const std::string& sql) {
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) +
                               " user=postgres dbname=postgres connect_timeout=5";
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::string out;
  if (PQstatus(conn) != CONNECTION_OK) {
    out = std::string("ERROR: ") + PQerrorMessage(conn);
  } else {
    PGresult* res = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(res);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      out = std::string("ERROR: ") + PQresultErrorMessage(res);
    } else if (PQntuples(res) > 0) {
      out = PQgetvalue(res, 0, 0);
    }
    PQclear(res);
  }
  PQfinish(conn);
  return out;
}

class FormationFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("USERS_PRIVATE_NET") == nullptr || ::geteuid() != 0) {
      GTEST_SKIP() << "needs root in a private network namespace (ports 6000-6002, nftables)";
    }
    if (::access("/usr/bin/pg_autoctl", X_OK) != 0) {
      GTEST_SKIP() << "pg_autoctl not installed (package postgresql-15-auto-failover)";
    }
    if (::access("/usr/sbin/nft", X_OK) != 0) {
      GTEST_SKIP() << "nft not installed (package nftables; scripts/install-deps --test)";
    }
    char path[] = "/tmp/usersf-formation-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    dir_ = path;
  }
  void TearDown() override {
    if (up_) Formation("down");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs the formation script; its output's first line.
  std::string Formation(const std::string& command, const std::string& node = "") {
    if (!formation_) formation_ = std::make_unique<faults::Formation>(dir_);
    std::string out = formation_->Run(command, node);
    status_ = formation_->Status();
    return out;
  }
  std::string Logs() const { return formation_ ? formation_->Logs() : ""; }
  // Prints how long each step took, for whoever tunes the fault runs' timings.
  void Step(const char* name) {
    const auto now = Clock::now();
    std::cout << name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count()
              << " ms\n";
    last_ = now;
  }

  std::string dir_;
  std::unique_ptr<faults::Formation> formation_;
  bool up_ = false;
  int status_ = 0;
  Clock::time_point last_ = Clock::now();
};

// A psql run as `user` against `port`: whether it was served.
bool ClientServed(const std::string& user, int port) {
  const auto [out, status] = Shell("timeout 30 runuser -u " + user +
                                   " -- psql 'host=127.0.0.1 port=" + std::to_string(port) +
                                   " user=postgres dbname=postgres connect_timeout=3' "
                                   "-Atc 'SELECT 42' 2>&1");
  return status == 0 && out == "42\n";
}

TEST_F(FormationFaults, CutsBetweenItsUsersStopReplicationUntilHealedAndDownLeavesNothing) {
  Formation("users");
  ASSERT_EQ(status_, 0) << Logs();
  // Before up: connections opened earlier carry no mark.
  NetCuts net(FormationUsers());
  ASSERT_EQ(net.Error(), "");

  up_ = true;  // whatever up started is stopped, even when it fails
  const std::string uri = Formation("up");
  ASSERT_TRUE(uri.starts_with("postgres://")) << uri << Logs();
  Step("up");
  const std::string primaryNode = Formation("primary");
  const std::string standbyNode = Formation("secondary");
  ASSERT_TRUE(primaryNode == "node1" || primaryNode == "node2") << primaryNode << Logs();
  ASSERT_NE(primaryNode, standbyNode);
  const Party primary = NodeParty(primaryNode), standby = NodeParty(standbyNode);

  ASSERT_EQ(Query(primary.port, "CREATE TABLE faults_t (i int)"), "");
  // A write the primary does not wait on the standby for; where its WAL ends (asked once it has
  // committed: statements sent together commit together, after the last).
  const auto write = [&] {
    const std::string done =
        Query(primary.port, "SET synchronous_commit = local; INSERT INTO faults_t VALUES (1)");
    EXPECT_EQ(done, "");
    return Query(primary.port, "SELECT pg_current_wal_flush_lsn()");
  };
  const auto received = [&](const std::string& lsn) {
    return Query(standby.port, "SELECT pg_last_wal_receive_lsn() >= '" + lsn + "'") == "t";
  };
  // What the standby told the primary it has written.
  const auto acknowledged = [&](const std::string& lsn) {
    return Query(primary.port, "SELECT coalesce(bool_and(write_lsn >= '" + lsn +
                                   "'), false) FROM pg_stat_replication") == "t";
  };

  const std::string before = write();
  ASSERT_TRUE(Eventually([&] { return received(before) && acknowledged(before); }, 30s))
      << before << Logs();
  Step("replicating");

  {
    SCOPED_TRACE("partition between the nodes");
    const int id = net.Cut(primary, standby, CutKind::kPartition);
    ASSERT_GT(id, 0) << net.Error();
    const std::string lsn = write();
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(received(lsn)) << net.Ruleset();
    EXPECT_FALSE(acknowledged(lsn));
    ASSERT_TRUE(net.Heal(id)) << net.Error();
    EXPECT_TRUE(Eventually([&] { return received(lsn) && acknowledged(lsn); }, 60s)) << Logs();
    Step("partition, healed");
  }
  {
    SCOPED_TRACE("one way: the standby's packets to the primary");
    // One byte past what the standby has received.
    const std::string from = Query(standby.port, "SELECT pg_last_wal_receive_lsn() + 1");
    const int id = net.Cut(standby, primary, CutKind::kOneWay);
    ASSERT_GT(id, 0) << net.Error();
    const std::string lsn = write();
    // The primary's packets pass: its TCP sends new data once without waiting for an
    // acknowledgement, so the write's WAL, or its start, reaches the standby (the rest would wait
    // on acknowledgements that are lost). Nothing of the standby's comes back.
    EXPECT_TRUE(Eventually([&] { return received(from); }, 30s)) << Logs();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(acknowledged(lsn)) << net.Ruleset();
    ASSERT_TRUE(net.Heal(id)) << net.Error();
    EXPECT_TRUE(Eventually([&] { return received(lsn) && acknowledged(lsn); }, 60s)) << Logs();
    Step("one-way cut, healed");
  }
  {
    SCOPED_TRACE("a client cut from the primary");
    const int id = net.Cut({"usersf-c1", 0}, primary, CutKind::kConnections);
    ASSERT_GT(id, 0) << net.Error();
    EXPECT_TRUE(ClientServed("usersf-c2", primary.port));
    EXPECT_FALSE(ClientServed("usersf-c1", primary.port)) << net.Ruleset();
    ASSERT_TRUE(net.Heal(id)) << net.Error();
    EXPECT_TRUE(ClientServed("usersf-c1", primary.port));
    Step("client cut, healed");
  }

  // A frozen node goes too.
  EXPECT_EQ(Formation("freeze", standbyNode), standbyNode);
  up_ = false;
  Formation("down");
  EXPECT_EQ(status_, 0) << Logs();
  EXPECT_EQ(FormationProcessesHere(), std::vector<std::string>{});
  Step("down");
}

}  // namespace
}  // namespace faults
