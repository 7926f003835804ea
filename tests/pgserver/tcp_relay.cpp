/*
 * A single thread relays TCP connections to a Unix socket, driven by poll(). Each turn of Loop()
 * sends the chunks that are due, closes pairs finished both ways, waits for input or the next due
 * time, then accepts and reads. Bytes are read when they arrive and wait in a queue per direction.
 * The destructor wakes the thread through the pipe and joins it before closing the descriptors it
 * uses; the pairs belong to Loop() alone, and delay_ is atomic because SetDelay() is called from
 * outside.
 */
#include "tests/pgserver/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace pg_test {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from one side, due on the other at `due`; empty means the end of the stream.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

// One direction of a relayed connection.
struct Way {
  int from, to;
  std::deque<Chunk> pending;
  bool ended = false;  // `from` reached its end (or failed)
  bool closed = false;  // the end was passed on
};

// Both ways share two descriptors, up.from being down.to and the reverse, so closing the two
// `from` ends closes each descriptor once.
struct Pair {
  Way up, down;  // client to server, server to client
};

}  // namespace

TcpRelay::TcpRelay(std::string unixSocket, std::chrono::milliseconds delay)
    : target_(std::move(unixSocket)), delay_(delay) {
  // Port 0 lets the kernel choose, and getsockname reads the choice back. On failure port_ stays 0
  // and no thread starts.
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe(wake_) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

TcpRelay::~TcpRelay() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (const int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TcpRelay::Loop() {
  std::list<Pair> pairs;
  for (;;) {
    // Pass on what is due; find when the next chunk is.
    const auto now = Clock::now();
    int timeout = -1;
    for (Pair& pair : pairs) {
      for (Way* way : {&pair.up, &pair.down}) {
        // Only the front is examined, so bytes keep their order when the delay shrinks: a chunk
        // due at 100 ms holds back a later one due at 30 ms.
        while (!way->pending.empty() && way->pending.front().due <= now) {
          const std::string& bytes = way->pending.front().bytes;
          // Shuts down one direction only; the other may still carry data.
          if (bytes.empty()) {
            ::shutdown(way->to, SHUT_WR);
            way->closed = true;
          } else {
            for (std::size_t sent = 0; sent < bytes.size();) {
              const ssize_t n = ::send(way->to, bytes.data() + sent, bytes.size() - sent,
                                       MSG_NOSIGNAL);
              // The peer is gone: the rest of the chunk is dropped, and MSG_NOSIGNAL keeps SIGPIPE
              // from ending the process.
              if (n <= 0) break;
              sent += static_cast<std::size_t>(n);
            }
          }
          way->pending.pop_front();
        }
        if (!way->pending.empty()) {
          // Rounded up: 0.4 ms cut to 0 would make poll return at once, over and over, until the
          // chunk is due.
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(
              way->pending.front().due - now);
          const int ms = static_cast<int>(left.count());
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
      }
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
      if (it->up.closed && it->down.closed) {
        ::close(it->up.from);
        ::close(it->down.from);
        it = pairs.erase(it);
      } else {
        ++it;
      }
    }

    // ways[i] belongs to fds[i + 2], after the pipe and the listener. An ended way is left out,
    // since a stream at its end always polls as readable.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    std::vector<Way*> ways;
    for (Pair& pair : pairs) {
      for (Way* way : {&pair.up, &pair.down}) {
        if (way->ended) continue;
        fds.push_back({way->from, POLLIN, 0});
        ways.push_back(way);
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int client = ::accept(listener_, nullptr, nullptr);
      const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, target_.c_str(), sizeof addr.sun_path - 1);
      if (client >= 0 && server >= 0 &&
          ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The pointers in ways stay valid, as a list does not move its elements; the new pair is
        // first polled in the next turn.
        pairs.push_back(Pair{Way{client, server, {}}, Way{server, client, {}}});
      } else {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
      }
    }
    const auto read = Clock::now();
    const auto delay = delay_.load();
    for (std::size_t i = 0; i < ways.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(ways[i]->from, buf, sizeof buf, 0);
      if (n > 0) {
        ways[i]->pending.push_back(Chunk{read + delay, std::string(buf, static_cast<std::size_t>(n))});
      } else {
        ways[i]->ended = true;
        ways[i]->pending.push_back(Chunk{read + delay, {}});
      }
    }
  }
  for (Pair& pair : pairs) {
    ::close(pair.up.from);
    ::close(pair.down.from);
  }
}

}  // namespace pg_test
