#include "platform/http/connection.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/context/fiber.hpp>

#include "platform/console/console.h"
#include "platform/http/connection_set.h"
#include "platform/http/exchange.h"
#include "platform/http/field_text.h"
#include "platform/http/input_buffer.h"
#include "platform/http/request_parser.h"
#include "platform/http/stack_pool.h"
#include "platform/task/suspend.h"

namespace platform::http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What a closing connection still reads and drops so the peer sees the reply rather than a reset.
constexpr std::uint64_t kLingerLimit = 4u << 20;
// The first read of a request made while the connection is idle; kept inside the connection.
constexpr std::size_t kFirstRead = 512;

constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string ServerReply(std::string_view status_and_reason, std::string_view body) {
  std::string out;
  out.reserve(16 + status_and_reason.size() + kErrorHeaders.size() + body.size());
  out.append("HTTP/1.1 ").append(status_and_reason).append(kErrorHeaders).append(body);
  return out;
}

// The common form: the body repeats the status line's code and text.
std::string ServerReply(std::string_view status_and_reason) {
  return ServerReply(status_and_reason, status_and_reason);
}

// How many bytes at the start of `data` are empty lines (CRLF). The parser takes only CRLF as a
// line end, so a bare LF is no empty line.
std::size_t LeadingEmptyLines(std::string_view data) {
  std::size_t n = 0;
  while (data.size() - n >= 2 && data[n] == '\r' && data[n + 1] == '\n') n += 2;
  return n;
}

class Connection : public std::enable_shared_from_this<Connection>,
                   public task::Suspender,
                   public Wire {
 public:
  Connection(const Handler& handler, ConnectionSet& set, tcp::socket socket)
      : handler_(handler), set_(set), socket_(std::move(socket)) {
    set_.Opened();
  }
  ~Connection() {
    set_.LeaveIdle(idle_);
    set_.Closed();
  }

  // Waits for the next request without a coroutine or a heap buffer: an idle connection costs its
  // socket and this object. The wait is a read into a small inline buffer rather than a bare
  // readiness wait: the reactor then neither re-arms the descriptor nor tries a read that would
  // find nothing, and most requests arrive whole in that first read.
  void WaitForRequest() {
    if (!set_.EnterIdle(idle_, socket_.native_handle())) {
      CloseAfterReply();  // the server drains
      return;
    }
    socket_.async_read_some(
        asio::buffer(first_), [self = shared_from_this()](error_code ec, std::size_t n) {
          self->set_.LeaveIdle(self->idle_);
          if (ec) {
            self->Abort();  // the client closed its idle connection
            return;
          }
          // Empty lines before a request are ignored; while only they come, the connection stays
          // idle.
          const std::size_t skip = LeadingEmptyLines({self->first_.data(), n});
          if (skip == n) {
            self->WaitForRequest();
            return;
          }
          std::memmove(self->first_.data(), self->first_.data() + skip, n - skip);
          self->first_len_ = n - skip;
          auto executor = self->socket_.get_executor();
          asio::spawn(
              executor, std::allocator_arg, PooledStack(),
              [self = std::move(self)](asio::yield_context yield) { self->Run(yield); },
              asio::detached);
        });
  }

 private:
  enum class Head { kReady, kIdle, kClosed, kAnswered };
  enum class Outcome { kKeep, kClose, kAbort, kReset };

  void Run(asio::yield_context yield);
  Head ReadHead(std::optional<RequestParser>& parser, Request& req);
  Outcome Serve(RequestParser& parser, Request& req);

  // Reads more bytes into the input buffer, waiting in the coroutine when none are there.
  error_code Fill();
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
  void Suspend(std::move_only_function<void(task::Resume)> start) override {
    Park([&] {
      asio::async_initiate<asio::yield_context, void()>(
          [&start](auto resume) {
            auto executor = asio::get_associated_executor(resume);
            start([resume = std::move(resume),
                   guard = asio::make_work_guard(executor)]() mutable {
              auto executor = guard.get_executor();
              asio::post(executor, std::move(resume));
            });
          },
          *yield_);
    });
  }

  void SuspendUntil(task::Deadline deadline, std::move_only_function<void(task::Resume)> start,
                    std::move_only_function<void(task::Cut)> cut) override;

  // Watches a descriptor that belongs to the handler (a database connection's socket) with this
  // connection's reactor; the descriptor is never closed here.
  task::Ready WaitReady(int fd, bool forWriting, task::Deadline deadline) override;

  // Gives the thread up for `wait`. While a handler runs, this connection is the thread's
  // suspender; after resuming, possibly on another thread, it is again.
  template <class Wait>
  void Park(Wait&& wait) {
    const bool handling = task::CurrentSuspender() == this;
    if (handling) task::CurrentSuspender() = nullptr;
    wait();
    if (handling) task::CurrentSuspender() = this;
  }

  void Abort() {
    error_code ec;
    socket_.close(ec);
  }
  // A reset rather than an orderly end: a body cut short must not look complete, even where the
  // end of the connection would have been the end of the body (HTTP/1.0).
  void Reset() {
    error_code ec;
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    Abort();
  }
  static void Linger(std::shared_ptr<Connection> self, std::uint64_t discarded);

  const Handler& handler_;
  ConnectionSet& set_;
  ConnectionSet::Idle idle_;
  tcp::socket socket_;
  InputBuffer in_;
  asio::yield_context* yield_ = nullptr;
  bool broken_ = false;  // a write failed: nothing more can be sent
  std::size_t first_len_ = 0;
  std::array<char, kFirstRead> first_;
};

// What a timed wait shares with the handlers that may end it. The lock orders arming the watches
// against the resume, so that nothing is armed once the task may run again.
struct Watch {
  std::mutex mu;
  bool resumed = false;
  bool cut = false;
  std::move_only_function<void(task::Cut)> onCut;
  asio::steady_timer timer;
  explicit Watch(asio::any_io_executor executor) : timer(std::move(executor)) {}

  void Cut(task::Cut why) {
    std::unique_lock lock(mu);
    if (resumed || cut) return;
    cut = true;
    auto onCutNow = std::move(onCut);
    lock.unlock();
    onCutNow(why);
  }
};

void Connection::SuspendUntil(task::Deadline deadline,
                              std::move_only_function<void(task::Resume)> start,
                              std::move_only_function<void(task::Cut)> cut) {
  auto watch = std::make_shared<Watch>(socket_.get_executor());
  watch->onCut = std::move(cut);
  Suspend([&](task::Resume resume) {
    // As soon as `start` has the Resume the task may run on, on another thread, and leave this
    // frame: from then on only these locals are used.
    const std::shared_ptr<Watch> w = watch;
    const std::shared_ptr<Connection> self = shared_from_this();
    const task::Deadline until = deadline;
    start([w, resume = std::move(resume)]() mutable {
      {
        std::lock_guard lock(w->mu);
        w->resumed = true;
      }
      resume();
    });
    std::lock_guard lock(w->mu);
    if (w->resumed) return;
    if (until != task::kNoDeadline) {
      w->timer.expires_at(until);
      w->timer.async_wait([w](error_code ec) {
        if (!ec) w->Cut(task::Cut::kDeadline);
      });
    }
    // The client sends nothing while it waits for its reply: readable means it closed (or sent
    // its next request early, which is no reason to stop).
    self->socket_.async_wait(tcp::socket::wait_read, [w, self](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      char c;
      const ssize_t n =
          ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        w->Cut(task::Cut::kClientGone);
      }
    });
  });
  std::lock_guard lock(watch->mu);
  watch->timer.cancel();
  error_code ec;
  socket_.cancel(ec);
}

task::Ready Connection::WaitReady(int fd, bool forWriting, task::Deadline deadline) {
  struct Borrowed {
    asio::posix::stream_descriptor d;
    ~Borrowed() {
      error_code ec;
      d.cancel(ec);
      d.release();
    }
  };
  error_code ec;
  Borrowed watched{asio::posix::stream_descriptor(socket_.get_executor())};
  watched.d.assign(fd, ec);
  if (ec) return task::Ready::kFailed;
  const auto kind = forWriting ? asio::posix::stream_descriptor::wait_write
                               : asio::posix::stream_descriptor::wait_read;
  if (deadline == task::kNoDeadline) {
    Park([&] { watched.d.async_wait(kind, (*yield_)[ec]); });
    return ec ? task::Ready::kFailed : task::Ready::kReady;
  }
  // Whichever ends first, the descriptor or the timer, resumes the task; the lock keeps the
  // resume from overtaking the arming of the other.
  asio::steady_timer timer(socket_.get_executor(), deadline);
  bool timedOut = false;
  Park([&] {
    auto token = (*yield_)[ec];
    asio::async_initiate<asio::yield_context, void(error_code)>(
        [&](auto handler) {
          using Handler = decltype(handler);
          struct Race {
            std::mutex mu;
            std::optional<Handler> h;
            bool* timedOut;
            void Finish(error_code ec, bool timer) {
              std::unique_lock lock(mu);
              if (!h) return;
              Handler done = std::move(*h);
              h.reset();
              if (timer) *timedOut = true;
              lock.unlock();
              std::move(done)(ec);
            }
          };
          auto race = std::make_shared<Race>();
          std::lock_guard lock(race->mu);
          race->h.emplace(std::move(handler));
          race->timedOut = &timedOut;
          watched.d.async_wait(kind, [race](error_code e) { race->Finish(e, false); });
          timer.async_wait([race](error_code e) {
            if (!e) race->Finish(e, true);
          });
        },
        token);
  });
  timer.cancel();
  if (timedOut) return task::Ready::kTimedOut;
  return ec ? task::Ready::kFailed : task::Ready::kReady;
}

void Connection::Run(asio::yield_context yield) {
  yield_ = &yield;
  try {
    const std::span<char> room = in_.Room(kHeaderLimit);
    std::memcpy(room.data(), first_.data(), first_len_);
    in_.Commit(std::exchange(first_len_, 0));
    for (;;) {
      Request req;
      std::optional<RequestParser> parser;
      parser.emplace(req);
      const Head head = ReadHead(parser, req);
      if (head == Head::kIdle) {
        in_.Release();
        WaitForRequest();
        return;
      }
      if (head == Head::kClosed) {
        Abort();
        return;
      }
      if (head == Head::kAnswered) {
        CloseAfterReply();
        return;
      }
      const Outcome outcome = Serve(*parser, req);
      if (outcome == Outcome::kReset) {
        Reset();
        return;
      }
      if (outcome == Outcome::kAbort || broken_) {
        Abort();
        return;
      }
      if (outcome == Outcome::kClose) {
        CloseAfterReply();
        return;
      }
    }
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    console::Log(std::string("http: connection error: ") + e.what());
    Abort();
  }
}

Connection::Head Connection::ReadHead(std::optional<RequestParser>& parser, Request& req) {
  int real_minor = -1;
  bool restart = false;
  bool begun = false;  // the parser has seen bytes of this request
  for (;;) {
    if (!begun) {
      // Empty lines before a request line are ignored: a stray CRLF after a body, say.
      in_.Consume(LeadingEmptyLines(in_.Data()));
      if (in_.Empty()) return Head::kIdle;  // wait for a request without the coroutine
      begun = in_.Data() != "\r";           // a lone CR may yet be an empty line
    }
    if (begun && !in_.Empty()) {
      if (restart) {
        parser.emplace(req);
        restart = false;
      }
      error_code ec;
      const std::string_view data = in_.Data();
      const std::size_t used = parser->put(asio::const_buffer(data.data(), data.size()), ec);
      in_.Consume(used);
      if (!ec) {
        if (parser->is_header_done()) break;
        continue;
      }
      if (ec != bhttp::error::need_more) {
        if (ec == bhttp::error::header_limit) {
          Answer(ServerReply("431 Request Header Fields Too Large"));
          return Head::kAnswered;
        }
        if (parser->unsupported_transfer_coding) {
          Answer(ServerReply("501 Not Implemented", "Unsupported transfer encoding"));
          return Head::kAnswered;
        }
        if (ec != bhttp::error::bad_version) {
          Answer(ServerReply("400 Bad Request"));
          return Head::kAnswered;
        }
        // The parser takes only 1.0 and 1.1; tell a well-formed other version from garbage.
        const std::string_view line = in_.Data();
        const std::size_t eol = line.find("\r\n");
        if (eol == std::string_view::npos) {
          if (line.size() >= kHeaderLimit) {
            Answer(ServerReply("431 Request Header Fields Too Large"));
            return Head::kAnswered;
          }
          restart = true;  // wait for the whole request line
        } else {
          const std::size_t sp = line.rfind(' ', eol);
          const std::string_view v =
              sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1, eol - sp - 1);
          const bool well_formed = v.size() == 8 && v.starts_with("HTTP/") && v[5] >= '0' &&
                                   v[5] <= '9' && v[6] == '.' && v[7] >= '0' && v[7] <= '9';
          if (!well_formed || (v[5] == '1' && v[7] <= '1')) {
            Answer(ServerReply("400 Bad Request"));
            return Head::kAnswered;
          }
          if (v[5] != '1') {
            Answer(ServerReply("505 HTTP Version Not Supported: unsupported protocol version"));
            return Head::kAnswered;
          }
          // HTTP/1.2 and up: parse it as 1.1, report the minor version as sent.
          real_minor = v[7] - '0';
          in_.MutableData()[sp + 1 + 7] = '1';
          parser.emplace(req);
          continue;
        }
      }
    }
    const error_code ec = Fill();
    if (ec) {
      if (ec == asio::error::no_buffer_space) {
        Answer(ServerReply("431 Request Header Fields Too Large"));
        return Head::kAnswered;
      }
      return Head::kClosed;  // the client went away before a whole header: nothing to answer
    }
  }
  if (real_minor >= 0) req.ProtoMinor = real_minor;
  if (req.AtLeast(1, 1) && parser->host_fields == 0) {
    Answer(ServerReply("400 Bad Request: missing required Host header"));
    return Head::kAnswered;
  }
  // Two parties could each take a different one for the host meant.
  if (parser->host_fields > 1) {
    Answer(ServerReply("400 Bad Request: too many Host headers"));
    return Head::kAnswered;
  }
  return Head::kReady;
}

Connection::Outcome Connection::Serve(RequestParser& parser, Request& req) {
  bool expect_continue = false;
  bool expectation_failed = false;
  if (parser.has_expect) {
    if (IEquals(parser.expect, "100-continue")) {
      const auto length = parser.content_length();
      expect_continue = req.AtLeast(1, 1) && (parser.chunked() || (length && *length > 0));
    } else {
      expectation_failed = true;
    }
  }
  Exchange ex(*this, parser, req, expect_continue);
  req.Body = &ex;
  if (expectation_failed) {
    ex.Header().Set("Connection", "close");
    ex.WriteHeader(417);
  } else if (req.Method == "OPTIONS" && req.Target == "*") {
    ex.Header().Set("Content-Length", "0");
  } else {
    try {
      struct Handling {
        explicit Handling(Connection* c) { task::CurrentSuspender() = c; }
        ~Handling() { task::CurrentSuspender() = nullptr; }
      } handling(this);
      handler_(ex, req);
    } catch (const boost::context::detail::forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      error_code ec;
      const auto peer = socket_.remote_endpoint(ec);
      console::Log("http: panic serving " + (ec ? std::string("?") : peer.address().to_string()) +
                   ": " + e.what());
      return Outcome::kAbort;
    } catch (...) {
      console::Log("http: panic serving: unknown exception");
      return Outcome::kAbort;
    }
  }
  const bool keep = ex.Finish();
  req.Body = nullptr;
  if (ex.Abandoned()) return Outcome::kReset;
  return keep ? Outcome::kKeep : Outcome::kClose;
}

error_code Connection::Fill() {
  const std::span<char> room = in_.Room(kHeaderLimit);
  if (room.empty()) return asio::error::no_buffer_space;
  for (;;) {
    error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(room.data(), room.size()), ec);
    if (!ec) {
      in_.Commit(n);
      return {};
    }
    if (ec != asio::error::would_block) return ec;
    Park([&] { socket_.async_wait(tcp::socket::wait_read, (*yield_)[ec]); });
    if (ec) return ec;
  }
}

bool Connection::WriteAll(std::string_view data) {
  while (!broken_ && !data.empty()) {
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (!ec) {
      data.remove_prefix(n);
      continue;
    }
    if (ec == asio::error::would_block) {
      Park([&] { socket_.async_wait(tcp::socket::wait_write, (*yield_)[ec]); });
      if (!ec) continue;
    }
    broken_ = true;
  }
  return !broken_;
}

std::expected<std::size_t, std::string> Connection::ReadBody(RequestParser& parser, char* buf,
                                                             std::size_t cap) {
  for (;;) {
    if (!in_.Empty()) {
      parser.SetSink(buf, cap);
      error_code ec;
      const std::string_view data = in_.Data();
      const std::size_t used = parser.put(asio::const_buffer(data.data(), data.size()), ec);
      in_.Consume(used);
      if (ec && ec != bhttp::error::need_more) return std::unexpected("http: " + ec.message());
      if (parser.SinkLength() != 0) return parser.SinkLength();
      if (parser.is_done()) return 0;
      if (used != 0) continue;
    }
    const error_code ec = Fill();
    if (ec == asio::error::eof) return std::unexpected(std::string("unexpected EOF"));
    if (ec == asio::error::no_buffer_space)
      return std::unexpected(std::string("http: chunk framing too large"));
    if (ec) return std::unexpected(ec.message());
  }
}

bool Connection::DiscardBody(RequestParser& parser, std::uint64_t limit) {
  parser.Discard();
  while (!parser.is_done()) {
    if (!in_.Empty()) {
      error_code ec;
      const std::string_view data = in_.Data();
      const std::size_t used = parser.put(asio::const_buffer(data.data(), data.size()), ec);
      in_.Consume(used);
      if (ec && ec != bhttp::error::need_more) return false;
      if (parser.Discarded() > limit) return false;
      if (used != 0) continue;
    }
    if (Fill()) return false;
  }
  return true;
}

void Connection::CloseAfterReply() {
  in_.Release();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    Abort();
    return;
  }
  Linger(shared_from_this(), 0);
}

// After our side is shut down, reads and drops what the peer still sends until it closes, so
// that our close does not turn into a reset that could destroy the reply in flight.
void Connection::Linger(std::shared_ptr<Connection> self, std::uint64_t discarded) {
  tcp::socket& socket = self->socket_;
  socket.async_wait(tcp::socket::wait_read, [self = std::move(self), discarded](
                                                error_code ec) mutable {
    if (!ec) {
      char buf[4096];
      for (;;) {
        const std::size_t n = self->socket_.read_some(asio::buffer(buf), ec);
        if (ec) break;
        discarded += n;
        if (discarded > kLingerLimit) break;
      }
      if (ec == asio::error::would_block) {
        Linger(std::move(self), discarded);
        return;
      }
    }
    self->Abort();
  });
}

}  // namespace

void ServeConnection(const Handler& handler, ConnectionSet& set, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  std::make_shared<Connection>(handler, set, std::move(socket))->WaitForRequest();
}

}  // namespace platform::http::detail
