#pragma once

// Network faults between the parts of a fault run, all on loopback inside a private network
// namespace: nftables rules that drop the packets of chosen TCP connections, told apart by the
// operating-system user that opened each connection, the port it was opened to, and the way each
// packet goes on it. Processes keep running while cuts come and go.

#include <map>
#include <string>
#include <vector>

namespace faults {

// One side of a cut: the user its processes run as, and the port it listens on (0 for a client
// that listens on none).
struct Party {
  std::string user;
  int port = 0;
};

enum class CutKind {
  // The connections `from` opened to to.port: nothing flows on them either way (to's answers are
  // dropped too). Connections to opened to `from` still work.
  kConnections,
  // kConnections both ways: also the connections `to` opened to from.port. Nothing flows between
  // the two.
  kPartition,
  // Only the packets `from` sends to `to`, on the connections either of them opened to the
  // other's port (on from's connections the way there, on to's the answers); to's packets still
  // reach `from`.
  kOneWay,
};

class NetCuts {
 public:
  // Puts the table in place: from now on every TCP connection that one of `users` opens carries
  // that user's id as its conntrack mark, which the cuts match. Make it before the parts start:
  // connections opened earlier are never cut. Error() says whether it worked.
  explicit NetCuts(const std::vector<std::string>& users);
  // Removes the table and with it every cut.
  ~NetCuts();
  NetCuts(const NetCuts&) = delete;
  NetCuts& operator=(const NetCuts&) = delete;

  // Why the last call failed; empty when it worked.
  const std::string& Error() const { return error_; }

  // Starts dropping packets between `from` and `to`; an id for Heal, or -1 when the users are
  // unknown or not given to the constructor, no port fits the kind, or nft failed (Error()).
  int Cut(const Party& from, const Party& to, CutKind kind);
  // Removes exactly the rules of that cut; false if there is no such cut or nft failed.
  bool Heal(int id);
  bool HealAll();

  // The table as nft lists it, for failure messages.
  std::string Ruleset() const;

  // The name of the nftables table (family inet).
  static constexpr const char* kTable = "usersf_faults";

 private:
  bool Nft(const std::string& script);

  std::map<std::string, unsigned> uids_;  // the users connections are marked for
  std::vector<int> cuts_;                 // live cut ids
  int next_ = 1;
  std::string error_;
};

}  // namespace faults
