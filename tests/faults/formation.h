#pragma once

// The failover formation of the fault runs (the script tests/faults/formation) as the tests drive
// it: its parts, the users they run as, and what of them is still alive.

#include <string>
#include <vector>

#include "tests/faults/net_cut.h"

namespace faults {

// The parts by their users and ports; copies listen on ports of their own, never cut by port.
inline const Party kMonitor{"usersf-mon", 6000};
inline const Party kCopy1{"usersf-c1", 0};
inline const Party kCopy2{"usersf-c2", 0};
// node1 or node2.
Party NodeParty(const std::string& node);

// Every user the formation and its clients run as.
const std::vector<std::string>& FormationUsers();

// The live processes ("pid comm") of those users in this network namespace: a formation started
// by someone else lives in a namespace of its own.
std::vector<std::string> FormationProcessesHere();

// The script, run on a directory of its own.
class Formation {
 public:
  explicit Formation(std::string dir) : dir_(std::move(dir)) {}

  // Runs a command of the script (up, primary, kill, ...; `node` for those that take one); its
  // output's first line, "" on failure. Its errors go to DIR/formation.err.
  std::string Run(const std::string& command, const std::string& node = "");
  // The exit status of the last Run.
  int Status() const { return status_; }
  // The end of the script's errors and of each part's log.
  std::string Logs() const;

 private:
  std::string dir_;
  int status_ = 0;
};

}  // namespace faults
