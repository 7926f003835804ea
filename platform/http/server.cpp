/*
 * Runs two Asio contexts side by side: a pool of threads drives the connections, while the thread
 * that calls Serve() drives the accept loop. Listen() has to open the socket first; Serve() then
 * keeps one accept pending at a time and ties each new socket to the pool's context before passing
 * it to ServeConnection. Stop() and BeginDrain() post their work to the accepting thread, so the
 * loop's state needs no lock. RunServer() chains address parsing, listening and serving, and hands
 * any failure back as text.
 */
#include "platform/http/server.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/console/console.h"
#include "platform/http/connection.h"
#include "platform/http/connection_set.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::chrono::milliseconds kFirstRetryDelay{5};
constexpr std::chrono::seconds kMaxRetryDelay{1};

// Errors after which accepting again may succeed: the descriptor table or memory is full for a
// moment, or the one pending connection failed on its own.
bool IsTemporary(const error_code& ec) {
  // The cases below are errno values; in another category the same number means a different error.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case ECONNABORTED: case ECONNRESET: case EINTR: case EAGAIN: case ETIMEDOUT: case EPROTO:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case EPERM:
      return true;
    default:
      return false;
  }
}

// A host containing a colon is bracketed to keep the port distinct: "::1" and 80 give "[::1]:80",
// while an empty host and 8081 give ":8081".
std::string HostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

std::string EndpointText(const tcp::endpoint& ep) {
  return HostPort(ep.address().to_string(), ep.port());
}

void PrepareProcess() {
  // A peer that goes away must not end the process on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  // Every connection is a descriptor; a full table should be an accept error to wait out.
  rlimit lim{};
  // Raising the soft limit as far as the hard limit needs no privilege. If it fails, the process
  // keeps its old limit.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(Handler h, unsigned threads)
      : handler(std::move(h)),
        io(static_cast<int>(threads)),
        work(asio::make_work_guard(io)),
        accept_io(1),
        acceptor(accept_io),
        retry(accept_io) {
    // The reactor of the connection context needs a descriptor of its own; make it now rather
    // than on the first accept, which may come when the descriptor table is full.
    tcp::socket prime(io);
  }

  // Starts one accept, whose handler starts the next. When a handler returns without starting an
  // accept or a timer, accept_io runs out of work and Serve() returns.
  void Accept() {
    acceptor.async_accept(io, [this](error_code ec, tcp::socket socket) {
      // Closing the acceptor completes the pending accept with an error, so this test comes before
      // the error is examined; otherwise a normal stop would be recorded as a failure.
      if (stopping) return;
      if (!ec) {
        delay = std::chrono::nanoseconds::zero();
        detail::ServeConnection(handler, connections, std::move(socket));
        Accept();
        return;
      }
      const std::string text = "accept tcp " + local + ": accept: " + ec.message();
      if (!IsTemporary(ec)) {
        failure = text;
        error_code ignored;
        acceptor.close(ignored);
        return;
      }
      // Consecutive failures wait 5, 10, 20, 40, 80, 160, 320 and 640 ms, then 1 s each, as 1280
      // ms is over the cap. A successful accept sets the delay back to zero, so the next failure
      // starts at 5 ms again.
      delay = delay == std::chrono::nanoseconds::zero()
                  ? std::chrono::nanoseconds(kFirstRetryDelay)
                  : std::min<std::chrono::nanoseconds>(delay * 2, kMaxRetryDelay);
      console::Log("http: Accept error: " + text + "; retrying in " +
                   console::DurationText(delay.count()));
      retry.expires_after(delay);
      retry.async_wait([this](error_code wait_ec) {
        // Both tests are needed: a timer that had already expired when cancel() was called still
        // delivers its handler without an error.
        if (!stopping && !wait_ec) Accept();
      });
    });
  }

  // Declaration order matters, since members are destroyed in reverse: acceptor and retry go
  // before accept_io, and io goes before the handler and the connection set.
  Handler handler;
  detail::ConnectionSet connections;  // outlives the connections that io holds
  asio::io_context io;  // connections
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> pool;
  asio::io_context accept_io;  // the accepting loop, run by Serve()
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::chrono::nanoseconds delay{0};
  // A plain bool, because it is touched only on the thread that runs accept_io. It is not reset,
  // so a stopped server does not accept again.
  bool stopping = false;
  // Atomic, unlike stopping, because Draining() reads it directly from other threads.
  std::atomic<bool> drain_requested = false;
  std::string failure;
  std::string local;  // the listening address, for error texts
};

Server::Server(Handler handler, unsigned threads) {
  PrepareProcess();
  // hardware_concurrency() may return 0 when the count is unknown; max keeps at least one thread.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency()) * kDefaultThreadsPerCore;
  impl_ = std::make_unique<Impl>(std::move(handler), threads);
  impl_->pool.reserve(threads);
  // The work guard keeps run() from returning while there are no connections yet.
  for (unsigned i = 0; i < threads; ++i) impl_->pool.emplace_back([io = &impl_->io] { io->run(); });
}

Server::~Server() {
  error_code ec;
  impl_->acceptor.close(ec);
  impl_->work.reset();
  // Makes run() return without waiting for open connections; the joins must follow before the
  // context can be destroyed.
  impl_->io.stop();
  for (std::thread& t : impl_->pool) t.join();
  impl_.reset();  // suspended connections are unwound here, on this thread
}

std::expected<std::uint16_t, std::string> Server::Listen(std::string_view host,
                                                        std::uint16_t port) {
  const std::string where = "listen tcp " + HostPort(host, port) + ": ";
  tcp::acceptor& acceptor = impl_->acceptor;
  error_code ec;
  if (acceptor.is_open()) acceptor.close(ec);

  tcp::endpoint endpoint;
  if (host.empty()) {
    // One socket for both families when the system has IPv6.
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    // Reached when either the open or the dual-stack option failed. Closing the socket lets the
    // is_open() test further down open an IPv4 one instead.
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      ec.clear();
      endpoint = tcp::endpoint(tcp::v4(), port);
    } else {
      endpoint = tcp::endpoint(tcp::v6(), port);
    }
  } else {
    const std::string name(host);
    // A numeric address is used as it stands; a lookup happens only when parsing fails, and its
    // first result is the one bound.
    asio::ip::address address = asio::ip::make_address(name, ec);
    if (ec) {
      tcp::resolver resolver(impl_->accept_io);
      auto results = resolver.resolve(name, std::to_string(port), ec);
      if (ec || results.empty())
        return std::unexpected(where + "lookup " + name + ": " +
                               (ec ? ec.message() : std::string("no such host")));
      address = results.begin()->endpoint().address();
      ec.clear();
    }
    endpoint = tcp::endpoint(address, port);
  }
  if (!acceptor.is_open()) {
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(where + "socket: " + ec.message());
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(where + "bind: " + ec.message());
  }
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(where + "listen: " + ec.message());
  }
  // Asks the system for the real port, which differs from the argument when port 0 was requested.
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(where + "getsockname: " + ec.message());
  impl_->local = EndpointText(bound);
  return bound.port();
}

std::string Server::Serve() {
  Impl& s = *impl_;
  if (!s.acceptor.is_open()) return "http: Serve called without a listening socket";
  s.failure.clear();
  // A context that ran out of work stays stopped, and run() would return at once without this.
  // Handlers posted before Serve() stay queued and still run.
  s.accept_io.restart();
  try {
    if (!s.stopping) s.Accept();
    s.accept_io.run();
  } catch (const std::exception& e) {
    error_code ignored;
    s.acceptor.close(ignored);
    return std::string("accept tcp ") + s.local + ": " + e.what();
  }
  return s.stopping ? std::string() : s.failure;
}

void Server::Stop() {
  Impl* s = impl_.get();
  asio::post(s->accept_io, [s] {
    s->stopping = true;
    error_code ec;
    s->acceptor.close(ec);
    s->retry.cancel();
  });
}

void Server::BeginDrain() {
  Impl* s = impl_.get();
  // Set before posting, so Draining() is true as soon as this call returns, even if the accepting
  // thread is still busy.
  s->drain_requested = true;
  // On the accepting thread, after the acceptor is closed: every connection accepted before is
  // already among those the drain closes.
  asio::post(s->accept_io, [s] {
    s->stopping = true;
    error_code ec;
    s->acceptor.close(ec);
    s->retry.cancel();
    s->connections.StartDrain();
  });
}

bool Server::Draining() const { return impl_->drain_requested; }

bool Server::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  return impl_->connections.WaitEmpty(deadline);
}

std::expected<std::pair<std::string, std::uint16_t>, std::string> SplitAddress(
    std::string_view address) {
  // The last colon is the separator, so "[::1]:80" splits into "[::1]" and "80"; the brackets are
  // removed below.
  const std::size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  const std::string_view port_text =
      colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end pointer check rejects trailing text such as "80x", and the range check rejects 65536,
  // which fits an unsigned but not a port.
  if (colon == std::string_view::npos || port_text.empty() || r.ec != std::errc() ||
      r.ptr != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(
        "listen tcp " + std::string(address) + ": address " + std::string(address) +
        (colon == std::string_view::npos ? ": missing port in address" : ": invalid port"));
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

std::string RunServer(std::string_view address, Handler handler) {
  return RunServer(address, std::move(handler), [](std::uint16_t) {});
}

std::string RunServer(std::string_view address, Handler handler,
                      const std::function<void(std::uint16_t port)>& listening) {
  const auto split = SplitAddress(address);
  if (!split) return split.error();
  Server server(std::move(handler));
  auto bound = server.Listen(split->first, split->second);
  if (!bound) return bound.error();
  // Clients may connect from here on; the system queues them until Serve() accepts.
  listening(*bound);
  std::string failure = server.Serve();
  // Serve() reports a stop as an empty string, but callers of RunServer() expect a text whenever
  // it returns.
  if (failure.empty()) failure = "http: Server closed";
  return failure;
}

}  // namespace platform::http
