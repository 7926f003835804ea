#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/handler.h"

namespace platform::http {

// An HTTP/1.x server: one coroutine per connection while a request is being served, run by a pool
// of io threads; idle connections hold only their socket. No time limits anywhere.
class Server {
 public:
  // Threads per hardware thread when the caller does not choose. Measured with the user service
  // under concurrent creates and fetches: one thread in all lets every commit's fsync stall all
  // reads; one per core keeps reads flowing while a commit waits on the disk, and more threads
  // only add failed (busy) writes and lock contention.
  static constexpr unsigned kDefaultThreadsPerCore = 1;

  // threads: io threads that run connection coroutines (0 = kDefaultThreadsPerCore per core).
  explicit Server(Handler handler, unsigned threads = 0);
  // Serve() must have returned before the server is destroyed.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. host "" = all local addresses (IPv4 and IPv6 on one socket when
  // the system has IPv6, otherwise IPv4 0.0.0.0). Returns the bound port (port 0 = ephemeral) or
  // the error text, naming the step, the address and the reason.
  std::expected<std::uint16_t, std::string> Listen(std::string_view host, std::uint16_t port);

  // Accepts and serves until Stop() or a permanent accept error, on the calling thread. Returns
  // the error's text, or "" after Stop(). Temporary accept errors (out of descriptors or memory,
  // aborted connections...) are logged and retried after a pause of 5 ms doubling up to 1 s.
  std::string Serve();

  // Stops accepting and makes Serve() return; callable from any thread. Connections in progress
  // may be cut when the server is destroyed.
  void Stop();

  // Stops accepting as Stop() does, and from then on closes each connection after its current
  // reply (which says "Connection: close"); connections waiting idle for a request are closed
  // once the bytes that already came are served. Callable from any thread while Serve() runs.
  void BeginDrain();
  bool Draining() const;
  // After BeginDrain: waits until every connection has closed, or until `deadline`. True when
  // none is left; what remains is cut when the server is destroyed or the process ends.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" (an empty host means all local addresses; "[::1]:80" for IPv6); the error
// text is the one RunServer returns for such an address.
std::expected<std::pair<std::string, std::uint16_t>, std::string> SplitAddress(
    std::string_view address);

// Listens on `address` ("host:port"; an empty host means all local addresses, e.g. ":8081") and
// serves; returns only on failure, with the error text, e.g.
// "listen tcp :8081: bind: Address already in use".
std::string RunServer(std::string_view address, Handler handler);
// The same, calling `listening` with the bound port (the one chosen when the address asks for
// port 0) once the socket listens and before the first connection is accepted.
std::string RunServer(std::string_view address, Handler handler,
                      const std::function<void(std::uint16_t port)>& listening);

}  // namespace platform::http
