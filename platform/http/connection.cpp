// Connection is split over two files. This one holds its loop (read a request, serve it, reply)
// and the server's own replies; connection_waits.cpp holds the members that park a handler's task
// (a database wait, say), which only handlers call, never the loop.
#include "platform/http/connection.h"

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/context/fiber.hpp>

#include "platform/console/console.h"
#include "platform/http/drained_read.h"
#include "platform/http/field_text.h"
#include "platform/http/stack_pool.h"

namespace platform::http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What a closing connection still reads and drops so the peer sees the reply rather than a reset.
constexpr std::uint64_t kLingerLimit = 4u << 20;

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

}  // namespace

// Waits for the next request without a coroutine or a heap buffer: an idle connection costs its
// socket and this object. The wait is a read into a small inline buffer rather than a bare
// readiness wait: the reactor then neither re-arms the descriptor nor, once a read has found the
// socket drained, tries a read that would find nothing (AsyncReadDrained), and most requests
// arrive whole in that first read.
void Connection::WaitForRequest() {
  if (!set_.EnterIdle(idle_, socket_.native_handle())) {
    CloseAfterReply();  // the server drains
    return;
  }
  AsyncReadDrained(
      socket_, first_, [self = shared_from_this()](error_code ec, std::size_t n) mutable {
        self->input_ended_ = self->set_.LeaveIdle(self->idle_);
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
  // The handler's log lines go out in one write with those of the other requests this loop is
  // serving now, before any of their replies: the reply waits until the loop has served them.
  if (console::Holding()) {
    if (console::PendHeld()) PostFlushPending();
    asio::post(socket_.get_executor(), *yield_);
    console::FlushPending();  // unless another thread's flush wrote them already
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
  console::FlushHeld();  // a request's log lines go before its reply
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

void ServeConnection(const Handler& handler, ConnectionSet& set, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  PrepareDrainedReads(socket);
  std::make_shared<Connection>(handler, set, std::move(socket))->WaitForRequest();
}

}  // namespace platform::http::detail
