#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace pg_test {

// A network link with delay, for tests: accepts TCP connections on 127.0.0.1 (an ephemeral port)
// and forwards each to a Unix socket, holding every chunk `delay` in each direction, so a round
// trip takes twice that. Loopback and Unix sockets deliver at once, which hides whatever a
// client's messages meet on a real network (a cancel that overtakes nothing, say).
class TcpRelay {
 public:
  TcpRelay(std::string unixSocket, std::chrono::milliseconds delay);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // 0 when the listener could not be made.
  int Port() const { return port_; }
  // From now on, for the chunks read after this: a link that got slower (or faster) since its
  // connections were made.
  void SetDelay(std::chrono::milliseconds delay) { delay_.store(delay); }

 private:
  void Loop();

  std::string target_;
  std::atomic<std::chrono::milliseconds> delay_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to stop the loop
  int port_ = 0;
  std::thread thread_;
};

}  // namespace pg_test
