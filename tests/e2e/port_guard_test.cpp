// The end-to-end tests leave alone a server they did not start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "server_process.h"

namespace e2e {
namespace {

// Stands in for a server someone runs on 8081: it listens, and keeps whatever reaches it.
class Bystander {
 public:
  Bystander() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int off = 0, one = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(8081);
    addr.sin6_addr = in6addr_any;
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(fd_, 64) == 0;
  }
  ~Bystander() { ::close(fd_); }
  bool Listening() const { return listening_; }

  // The connections that arrived and the bytes they sent, taken without waiting.
  int connections = 0;
  std::string received;
  void Collect() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
      ++connections;
      char buf[4096];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) received.append(buf, n);
      ::close(c);
    }
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

TEST(PortGuard, AServerTheTestsDidNotStartIsRefusedAndSentNothing) {
  Bystander bystander;
  ASSERT_TRUE(bystander.Listening());
  EXPECT_EQ(PortCheck(), kPortTaken);

  // The runner as a whole: a session test in a process of its own stops before its first request.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command =
      "'" + self + "' --gtest_filter=Engines/UsersSession.CreateFetchListUpdateDelete/Sqlite 2>&1";
  FILE* run = ::popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, run)) > 0;) output.append(buf, n);
  const int status = ::pclose(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << output;
  EXPECT_NE(output.find(std::string(kPortTaken) + "\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("[ RUN      ]"), std::string::npos) << output;

  bystander.Collect();
  EXPECT_EQ(bystander.connections, 0) << bystander.received;
  EXPECT_EQ(bystander.received, "");
}

}  // namespace
}  // namespace e2e
