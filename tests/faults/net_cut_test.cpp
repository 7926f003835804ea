// The cuts on plain TCP connections whose sockets belong to the fault run's users: which packets
// each kind of cut drops, on connections opened before it and after, and that healing brings back
// exactly what it dropped.
#include "tests/faults/net_cut.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace faults {
namespace {

// An owned file descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

unsigned UidOf(const std::string& user) { return ::getpwnam(user.c_str())->pw_uid; }

// A TCP socket owned by `user`, as its processes would make it: nftables reads the owner from the
// credentials of the socket's file, taken when it is made (the file-system uid is this thread's).
Fd SocketOf(const std::string& user) {
  ::setfsuid(UidOf(user));
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setfsuid(0);
  return s;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

Fd Listen(const std::string& user, int port) {
  Fd s = SocketOf(user);
  const int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = Loopback(port);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.fd, 16) != 0) {
    ADD_FAILURE() << "cannot listen on " << port;
  }
  return s;
}

// Starts a connection from a socket of `user` to `port` without waiting for it.
Fd StartConnect(const std::string& user, int port) {
  Fd s = SocketOf(user);
  ::fcntl(s.fd, F_SETFL, O_NONBLOCK);
  const sockaddr_in a = Loopback(port);
  ::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return s;
}

bool Ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & events) != 0;
}

bool Connected(const Fd& s, int ms) {
  if (!Ready(s.fd, POLLOUT, ms)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

// Both ends of an established connection: the opener's socket and the one the listener accepted.
struct Link {
  Fd opener, accepted;
};

Link Open(const std::string& user, const Fd& listener, int port) {
  Link l;
  l.opener = StartConnect(user, port);
  EXPECT_TRUE(Connected(l.opener, 10000)) << user << " to " << port;
  l.accepted = Fd(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_GE(l.accepted.fd, 0);
  return l;
}

// A byte sent one way on a connection, to see whether it gets through.
struct Probe {
  std::string what;
  int from, to;  // sending and receiving socket
  bool passes;   // expected while the cut holds
};

bool Arrives(int fd, int ms) {
  if (!Ready(fd, POLLIN, ms)) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 1;
}

struct Case {
  const char* name;
  CutKind kind;
  // A opened to B's port: A's byte, B's answer; B opened to A's port: B's byte, A's answer.
  bool abThere, abBack, baThere, baBack;
  // New connections while the cut holds.
  bool abNew, baNew;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NetCutTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (std::getenv("USERS_PRIVATE_NET") == nullptr || ::geteuid() != 0) {
      GTEST_SKIP() << "needs root in a private network namespace (nftables rules)";
    }
    if (::access("/usr/sbin/nft", X_OK) != 0) {
      GTEST_SKIP() << "nft not installed (package nftables; scripts/install-deps --test)";
    }
    if (std::system((std::string(USERS_SOURCE_DIR) + "/tests/faults/formation users").c_str()) !=
        0) {
      GTEST_SKIP() << "cannot make the users of the fault runs";
    }
  }
};

constexpr int kPortA = 7101, kPortB = 7102;
const Party kA{"usersf-c1", kPortA}, kB{"usersf-c2", kPortB};
// Another user's connection to B's port: a cut between A and B never touches it.
const char* const kBystander = "usersf-n1";

TEST_P(NetCutTest, DropsItsPacketsUntilHealed) {
  const Case& c = GetParam();
  NetCuts net({kA.user, kB.user, kBystander});
  ASSERT_EQ(net.Error(), "");
  Fd listenA = Listen(kA.user, kPortA), listenB = Listen(kB.user, kPortB);
  Link ab = Open(kA.user, listenB, kPortB);
  Link ba = Open(kB.user, listenA, kPortA);
  Link xb = Open(kBystander, listenB, kPortB);
  if (HasFailure()) return;

  const int id = net.Cut(kA, kB, c.kind);
  ASSERT_GT(id, 0) << net.Error();
  const std::vector<Probe> probes = {
      {"A's byte to B on A's connection", ab.opener.fd, ab.accepted.fd, c.abThere},
      {"B's answer to A on A's connection", ab.accepted.fd, ab.opener.fd, c.abBack},
      {"B's byte to A on B's connection", ba.opener.fd, ba.accepted.fd, c.baThere},
      {"A's answer to B on B's connection", ba.accepted.fd, ba.opener.fd, c.baBack},
      {"a bystander's byte to B", xb.opener.fd, xb.accepted.fd, true},
      {"B's answer to the bystander", xb.accepted.fd, xb.opener.fd, true},
  };
  for (const auto& p : probes) ASSERT_EQ(::send(p.from, "x", 1, 0), 1) << p.what;
  Fd abNew = StartConnect(kA.user, kPortB), baNew = StartConnect(kB.user, kPortA);
  // What passes arrives at once; what is dropped has had that long too, and a while more.
  for (const auto& p : probes) {
    if (p.passes) {
      EXPECT_TRUE(Arrives(p.to, 10000)) << p.what << " was dropped\n" << net.Ruleset();
    }
  }
  EXPECT_EQ(Connected(abNew, c.abNew ? 10000 : 500), c.abNew) << "a new connection from A to B";
  EXPECT_EQ(Connected(baNew, c.baNew ? 10000 : 500), c.baNew) << "a new connection from B to A";
  for (const auto& p : probes) {
    if (!p.passes) {
      EXPECT_FALSE(Arrives(p.to, 300)) << p.what << " passed\n" << net.Ruleset();
    }
  }

  // TCP sends again what was dropped; after the heal it gets through.
  ASSERT_TRUE(net.Heal(id)) << net.Error();
  for (const auto& p : probes) {
    if (!p.passes) {
      EXPECT_TRUE(Arrives(p.to, 20000)) << p.what << " after the heal";
    }
  }
  EXPECT_TRUE(Connected(StartConnect(kA.user, kPortB), 10000)) << "A to B after the heal";
  EXPECT_TRUE(Connected(StartConnect(kB.user, kPortA), 10000)) << "B to A after the heal";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NetCutTest,
    ::testing::Values(
        // A's connections are dead both ways; B's to A are not touched.
        Case{"Connections", CutKind::kConnections, false, false, true, true, false, true},
        Case{"Partition", CutKind::kPartition, false, false, false, false, false, false},
        // Only A's packets are lost: on B's connection that is the answers, so B cannot open one
        // either (A's SYN-ACK is lost).
        Case{"OneWay", CutKind::kOneWay, false, true, true, false, false, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(NetCutTest, HealRemovesOnlyItsOwnCutAndTheTableGoesWithTheObject) {
  Fd listenB = Listen(kB.user, kPortB);
  {
    NetCuts net({kA.user, kB.user, kBystander});
    ASSERT_EQ(net.Error(), "");
    const int fromA = net.Cut({kA.user, 0}, kB, CutKind::kConnections);
    const int fromBystander = net.Cut({kBystander, 0}, kB, CutKind::kConnections);
    ASSERT_GT(fromA, 0) << net.Error();
    ASSERT_GT(fromBystander, 0) << net.Error();
    ASSERT_TRUE(net.Heal(fromA)) << net.Error();
    EXPECT_FALSE(net.Heal(fromA));
    EXPECT_TRUE(Connected(StartConnect(kA.user, kPortB), 10000));
    EXPECT_FALSE(Connected(StartConnect(kBystander, kPortB), 500)) << net.Ruleset();
    // Users the table does not mark cannot be cut.
    EXPECT_EQ(net.Cut({"usersf-c2", 0}, {"root", kPortB}, CutKind::kConnections), -1);
    EXPECT_NE(net.Error(), "");
  }
  EXPECT_TRUE(Connected(StartConnect(kBystander, kPortB), 10000)) << "the cut outlived its table";
}

}  // namespace
}  // namespace faults
