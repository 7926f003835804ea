// One accepted connection. Its members are defined in two files: connection.cpp reads requests,
// serves them and sends the server's own replies; connection_waits.cpp parks a handler's task on
// it. Only the server starts one, through ServeConnection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/spawn.hpp>

#include "platform/console/console.h"
#include "platform/http/connection_set.h"
#include "platform/http/exchange.h"
#include "platform/http/handler.h"
#include "platform/http/input_buffer.h"
#include "platform/http/request_parser.h"
#include "platform/task/suspend.h"

namespace platform::http::detail {

// Serves one accepted connection until it closes. The socket's io_context must be run by the
// server's threads; `handler` and `set` must outlive the connection.
void ServeConnection(const Handler& handler, ConnectionSet& set,
                     boost::asio::ip::tcp::socket socket);

// The first read of a request made while the connection is idle; kept inside the connection.
constexpr std::size_t kFirstRead = 512;

class Connection : public std::enable_shared_from_this<Connection>,
                   public task::Suspender,
                   public Wire {
 public:
  Connection(const Handler& handler, ConnectionSet& set, boost::asio::ip::tcp::socket socket)
      : handler_(handler), set_(set), socket_(std::move(socket)) {
    set_.Opened();
  }
  ~Connection() {
    set_.LeaveIdle(idle_);
    set_.Closed();
  }

  // Waits for the next request without a coroutine or a heap buffer: an idle connection costs its
  // socket and this object.
  void WaitForRequest();

 private:
  enum class Head { kReady, kIdle, kClosed, kAnswered };
  enum class Outcome { kKeep, kClose, kAbort, kReset };

  void Run(boost::asio::yield_context yield);
  Head ReadHead(std::optional<RequestParser>& parser, Request& req);
  Outcome Serve(RequestParser& parser, Request& req);

  // Reads more bytes into the input buffer, waiting in the coroutine when none are there.
  boost::system::error_code Fill();
  bool Broken() const override { return broken_; }
  bool Draining() const override { return set_.Draining(); }
  bool WriteAll(std::string_view data) override;
  std::expected<std::size_t, std::string> ReadBody(RequestParser& parser, char* buf,
                                                   std::size_t cap) override;
  bool DiscardBody(RequestParser& parser, std::uint64_t limit) override;

  void Answer(std::string_view bytes) { WriteAll(bytes); }
  void CloseAfterReply();

  // A handler that waits (for its turn at the database, say) parks this coroutine, so the thread
  // goes on serving other connections; it resumes on the connection's executor.
  void Suspend(std::move_only_function<void(task::Resume)> start) override;
  void SuspendUntil(task::Deadline deadline, std::move_only_function<void(task::Resume)> start,
                    std::move_only_function<void(task::Cut)> cut) override;
  // Watches a descriptor that belongs to the handler (a database connection's socket) with this
  // connection's reactor; the descriptor is never closed here.
  task::Ready WaitReady(int fd, bool forWriting, task::Deadline deadline) override;
  // The same, leaving the descriptor registered in `watched` for the next wait.
  task::Ready WaitReady(task::Watched& watched, int fd, bool forWriting,
                        task::Deadline deadline) override;
  task::Ready WaitOn(boost::asio::posix::stream_descriptor& d, bool forWriting,
                     task::Deadline deadline);

  // Gives the thread up for `wait`. While a handler runs, this connection is the thread's
  // suspender; after resuming, possibly on another thread, it is again. The log lines the handler
  // holds must not wait for whatever this task waits for: they are written once the loop has
  // served the work at hand, or before, with the next line any thread writes.
  template <class Wait>
  void Park(Wait&& wait) {
    const bool handling = task::CurrentSuspender() == this;
    if (handling) {
      if (console::PendHeld()) PostFlushPending();
      task::CurrentSuspender() = nullptr;
    }
    wait();
    if (handling) task::CurrentSuspender() = this;
  }

  void PostFlushPending();

  void Abort() {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  // A reset rather than an orderly end: a body cut short must not look complete, even where the
  // end of the connection would have been the end of the body (HTTP/1.0).
  void Reset() {
    boost::system::error_code ec;
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
    Abort();
  }
  static void Linger(std::shared_ptr<Connection> self, std::uint64_t discarded);

  const Handler& handler_;
  ConnectionSet& set_;
  ConnectionSet::Idle idle_;
  boost::asio::ip::tcp::socket socket_;
  InputBuffer in_;
  boost::asio::yield_context* yield_ = nullptr;
  bool broken_ = false;  // a write failed: nothing more can be sent
  bool input_ended_ = false;  // by the drain, not by the client
  std::size_t first_len_ = 0;
  std::array<char, kFirstRead> first_;
};

}  // namespace platform::http::detail
