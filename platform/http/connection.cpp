#include "platform/http/connection.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/context/fiber.hpp>

#include "platform/console/console.h"
#include "platform/http/path.h"
#include "platform/http/stack_pool.h"
#include "platform/http/status.h"
#include "platform/task/suspend.h"

namespace platform::http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Request line and header block together.
constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
// A reply body up to this size goes out in one piece with Content-Length.
constexpr std::size_t kBufferBeforeChunking = 2048;
// Once streaming, body bytes are sent in pieces of about this size.
constexpr std::size_t kStreamPiece = 8192;
// Unread request body the server reads and drops so the connection can carry the next request.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// What a closing connection still reads and drops so the peer sees the reply rather than a reset.
constexpr std::uint64_t kLingerLimit = 4u << 20;
constexpr std::size_t kInitialBuffer = 4096;
// The first read of a request made while the connection is idle; kept inside the connection.
constexpr std::size_t kFirstRead = 512;
constexpr std::size_t kMinReadRoom = 1024;

constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string ServerReply(std::string_view status_and_reason, std::string_view body) {
  std::string out;
  out.reserve(16 + status_and_reason.size() + kErrorHeaders.size() + body.size());
  out.append("HTTP/1.1 ").append(status_and_reason).append(kErrorHeaders).append(body);
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list `value` holds `token` (letter case ignored).
bool HasToken(std::string_view value, std::string_view token) {
  for (;;) {
    const std::size_t comma = value.find(',');
    if (IEquals(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

void AppendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHex(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

// "Date: Tue, 15 Dec 2026 04:28:13 GMT\r\n". Out of line: it reads a per-thread cache, and a
// coroutine may resume on another thread.
[[gnu::noinline]] void AppendDateField(std::string& out) {
  struct Cache {
    time_t second = -1;
    char text[64];
    std::size_t size = 0;
  };
  thread_local Cache cache;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cache.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    gmtime_r(&now.tv_sec, &t);
    const int n = std::snprintf(cache.text, sizeof cache.text,
                                "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", kDays[t.tm_wday],
                                t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour,
                                t.tm_min, t.tm_sec);
    cache.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cache.second = now.tv_sec;
  }
  out.append(cache.text, cache.size);
}

// Bytes read from the socket and not yet parsed. Released while the connection is idle.
class InputBuffer {
 public:
  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { std::free(data_); }

  bool Empty() const { return begin_ == end_; }
  std::string_view Data() const { return {data_ + begin_, end_ - begin_}; }
  char* MutableData() { return data_ + begin_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free room after the data, growing the buffer so the data may reach `max_data` bytes; empty
  // when the data already fills that much.
  std::span<char> Room(std::size_t max_data) {
    if (cap_ - end_ < kMinReadRoom && begin_ > 0) {
      std::memmove(data_, data_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - end_ < kMinReadRoom && cap_ < max_data) {
      const std::size_t cap = std::min(max_data, std::max(kInitialBuffer, cap_ * 2));
      char* p = static_cast<char*>(std::realloc(data_, cap));
      if (p == nullptr) throw std::bad_alloc();
      data_ = p;
      cap_ = cap;
    }
    const std::size_t limit = std::min(cap_, begin_ + max_data);
    return {data_ + end_, limit > end_ ? limit - end_ : 0};
  }
  void Commit(std::size_t n) { end_ += n; }
  void Release() {
    std::free(data_);
    data_ = nullptr;
    cap_ = begin_ = end_ = 0;
  }

 private:
  char* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Fills a Request as the header arrives and hands body bytes to whoever reads them.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    body_limit(boost::none);
  }

  // Where the next body bytes go: into [p, p + cap), or nowhere when discarding.
  void SetSink(char* p, std::size_t cap) {
    sink_ = p;
    sink_cap_ = cap;
    sink_len_ = 0;
  }
  std::size_t SinkLength() const { return sink_len_; }
  void Discard() {
    discard_ = true;
    discarded_ = 0;
  }
  std::uint64_t Discarded() const { return discarded_; }

  bool bad_target = false;
  bool unsupported_transfer_coding = false;
  bool has_host = false;
  bool has_expect = false;
  std::string expect;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code& ec) override {
    req_.Method.assign(method.data(), method.size());
    req_.Target.assign(target.data(), target.size());
    req_.ProtoMajor = version / 10;
    req_.ProtoMinor = version % 10;
    auto parts = ParseTarget(req_.Method, req_.Target);
    if (!parts) {
      bad_target = true;
      ec = bhttp::error::bad_target;
      return;
    }
    req_.RawPath = std::move(parts->RawPath);
    req_.Path = std::move(parts->Path);
    req_.RawQuery = std::move(parts->RawQuery);
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

  void on_field_impl(bhttp::field f, boost::beast::string_view name,
                     boost::beast::string_view value, error_code& ec) override {
    const std::string_view v(value.data(), value.size());
    switch (f) {
      case bhttp::field::host:
        has_host = true;
        break;
      case bhttp::field::expect:
        if (!has_expect) {
          has_expect = true;
          expect.assign(v);
        }
        break;
      case bhttp::field::transfer_encoding:
        if (!IEquals(Trim(v), "chunked")) {
          unsupported_transfer_coding = true;
          ec = bhttp::error::bad_transfer_encoding;
          return;
        }
        break;
      default:
        break;
    }
    req_.Header.Add(std::string_view(name.data(), name.size()), v);
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    return Take(body);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code&) override {
    return Take(body);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t Take(boost::beast::string_view body) {
    if (discard_) {
      discarded_ += body.size();
      return body.size();
    }
    const std::size_t n = std::min(body.size(), sink_cap_ - sink_len_);
    if (n != 0) std::memcpy(sink_ + sink_len_, body.data(), n);
    sink_len_ += n;
    return n;
  }

  Request& req_;
  char* sink_ = nullptr;
  std::size_t sink_cap_ = 0;
  std::size_t sink_len_ = 0;
  bool discard_ = false;
  std::uint64_t discarded_ = 0;
};

class Exchange;

class Connection : public std::enable_shared_from_this<Connection>, public task::Suspender {
 public:
  Connection(const Handler& handler, tcp::socket socket)
      : handler_(handler), socket_(std::move(socket)) {}

  // Waits for the next request without a coroutine or a heap buffer: an idle connection costs its
  // socket and this object. The wait is a read into a small inline buffer rather than a bare
  // readiness wait: the reactor then neither re-arms the descriptor nor tries a read that would
  // find nothing, and most requests arrive whole in that first read.
  void WaitForRequest() {
    socket_.async_read_some(
        asio::buffer(first_), [self = shared_from_this()](error_code ec, std::size_t n) {
          if (ec) {
            self->Abort();  // the client closed its idle connection
            return;
          }
          self->first_len_ = n;
          auto executor = self->socket_.get_executor();
          asio::spawn(
              executor, std::allocator_arg, PooledStack(),
              [self = std::move(self)](asio::yield_context yield) { self->Run(yield); },
              asio::detached);
        });
  }

 private:
  friend class Exchange;

  enum class Head { kReady, kClosed, kAnswered };
  enum class Outcome { kKeep, kClose, kAbort };

  void Run(asio::yield_context yield);
  Head ReadHead(std::optional<RequestParser>& parser, Request& req);
  Outcome Serve(RequestParser& parser, Request& req);

  // Reads more bytes into the input buffer, waiting in the coroutine when none are there.
  error_code Fill();
  bool WriteAll(std::string_view data);
  std::expected<std::size_t, std::string> ReadBody(RequestParser& parser, char* buf,
                                                   std::size_t cap);
  bool DiscardBody(RequestParser& parser, std::uint64_t limit);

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

  // Watches a descriptor that belongs to the handler (a database connection's socket) with this
  // connection's reactor; the descriptor is never closed here.
  bool WaitReady(int fd, bool forWriting) override {
    struct Borrowed {
      asio::posix::stream_descriptor d;
      ~Borrowed() { d.release(); }
    };
    error_code ec;
    Borrowed watched{asio::posix::stream_descriptor(socket_.get_executor())};
    watched.d.assign(fd, ec);
    if (ec) return false;
    Park([&] {
      watched.d.async_wait(forWriting ? asio::posix::stream_descriptor::wait_write
                                      : asio::posix::stream_descriptor::wait_read,
                           (*yield_)[ec]);
    });
    return !ec;
  }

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
  static void Linger(std::shared_ptr<Connection> self, std::uint64_t discarded);

  const Handler& handler_;
  tcp::socket socket_;
  InputBuffer in_;
  asio::yield_context* yield_ = nullptr;
  bool broken_ = false;  // a write failed: nothing more can be sent
  std::size_t first_len_ = 0;
  std::array<char, kFirstRead> first_;
};

// The reply to one request, and the request's body stream.
class Exchange final : public ResponseWriter, public io::Reader {
 public:
  Exchange(Connection& conn, RequestParser& parser, Request& req, bool expect_continue)
      : conn_(conn), parser_(parser), req_(req), expect_continue_(expect_continue) {}

  Headers& Header() override {
    if (!frozen_) return header_;
    // Changes made after the status was set do not reach the reply.
    if (!late_) late_.emplace(header_);
    return *late_;
  }

  void WriteHeader(int status) override {
    if (status_ != 0 || status < 100 || status > 999) return;
    status_ = status;
    Freeze();
  }

  bool Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (conn_.broken_ || !BodyAllowed(status_)) return false;
    if (declared_ >= 0 && written_ + data.size() > static_cast<std::uint64_t>(declared_))
      return false;
    written_ += data.size();
    if (req_.Method == "HEAD") return true;  // counted for Content-Length, never sent
    if (!head_sent_) {
      if (body_.size() + data.size() <= kBufferBeforeChunking) {
        body_.append(data);
        return true;
      }
      body_.append(data);
      StartStream();
      return !conn_.broken_;
    }
    body_.append(data);
    if (body_.size() >= kStreamPiece) FlushPiece();
    return !conn_.broken_;
  }

  std::expected<std::size_t, std::string> Read(char* buf, std::size_t cap) override {
    if (read_error_) return std::unexpected(*read_error_);
    if (cap == 0 || parser_.is_done()) return 0;
    if (!body_requested_) {
      body_requested_ = true;
      if (expect_continue_ && !head_sent_) conn_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto n = conn_.ReadBody(parser_, buf, cap);
    if (!n) read_error_ = n.error();
    return n;
  }

  // Called when the handler has returned: sends the rest of the reply and tells whether the
  // connection can carry another request.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    bool keep = WantsKeepAlive();
    if (!head_sent_) {
      if (keep && !parser_.is_done()) keep = DrainBody();
      SendWhole(keep);
      return keep && !conn_.broken_;
    }
    keep = keep && stream_keep_;
    AppendPiece();
    if (chunked_) out_.append("0\r\n\r\n");
    if (!out_.empty()) conn_.WriteAll(out_);
    out_.clear();
    if (declared_ >= 0 && written_ != static_cast<std::uint64_t>(declared_)) keep = false;
    if (keep && !parser_.is_done()) keep = DrainBody();
    return keep && !conn_.broken_;
  }

 private:
  void Freeze() {
    frozen_ = true;
    if (const std::string* cl = header_.Get("Content-Length")) {
      std::int64_t v = -1;
      const std::string_view s = Trim(*cl);
      const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= 0 && !s.empty() &&
          s[0] != '-' && s[0] != '+') {
        declared_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  bool WantsKeepAlive() const {
    if (conn_.broken_ || !parser_.keep_alive()) return false;
    const std::string* c = header_.Get("Connection");
    return c == nullptr || !HasToken(*c, "close");
  }

  // Reads and drops what the handler left of the request body, within a bound; false when the
  // connection has to be closed instead.
  bool DrainBody() {
    if (read_error_) return false;
    // The client may still be waiting for "100 Continue": its next bytes could be the body or
    // the next request.
    if (expect_continue_ && !body_requested_) return false;
    if (auto rem = parser_.content_length_remaining(); rem && *rem > kDrainLimit) return false;
    return conn_.DiscardBody(parser_, kDrainLimit);
  }

  // The status line and header block, with the fields the server adds.
  void AppendHead(std::string& out, bool keep, std::optional<std::uint64_t> length,
                  bool chunked) const {
    out.append("HTTP/1.1 ");
    AppendNumber(out, static_cast<std::uint64_t>(status_));
    out.push_back(' ');
    const std::string_view text = StatusText(status_);
    if (text.empty()) {
      out.append("status code ");
      AppendNumber(out, static_cast<std::uint64_t>(status_));
    } else {
      out.append(text);
    }
    out.append("\r\n");
    const bool http11 = req_.AtLeast(1, 1);
    const std::string* conn = header_.Get("Connection");
    const bool handler_close = conn != nullptr && HasToken(*conn, "close");
    bool has_date = false;
    for (const auto& [name, value] : header_.Fields()) {
      if (!IsFieldName(name) || IEquals(name, "Transfer-Encoding")) continue;
      if (!keep && !handler_close && IEquals(name, "Connection")) continue;
      if (!has_date && IEquals(name, "Date")) has_date = true;
      out.append(name).append(": ");
      const std::size_t start = out.size();
      out.append(value);
      // A line break in a value would let it forge fields of its own.
      for (std::size_t i = start; i < out.size(); ++i)
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
      out.append("\r\n");
    }
    if (!has_date) AppendDateField(out);
    if (length) {
      out.append("Content-Length: ");
      AppendNumber(out, *length);
      out.append("\r\n");
    }
    if (!keep) {
      if (http11 && !handler_close) out.append("Connection: close\r\n");
    } else if (!http11 && conn == nullptr) {
      out.append("Connection: keep-alive\r\n");
    }
    if (chunked) out.append("Transfer-Encoding: chunked\r\n");
    out.append("\r\n");
  }

  // The whole reply in one write: the body was at most kBufferBeforeChunking bytes.
  void SendWhole(bool& keep) {
    const bool head = req_.Method == "HEAD";
    const bool allowed = BodyAllowed(status_);
    std::optional<std::uint64_t> length;
    if (declared_ >= 0) {
      if (!head && allowed && written_ != static_cast<std::uint64_t>(declared_)) keep = false;
    } else if (allowed) {
      if (!head) {
        length = body_.size();
      } else if (written_ > 0 && written_ <= kBufferBeforeChunking) {
        // As a GET would have had it. A handler that wrote nothing for HEAD may have skipped
        // the body on purpose, so no length is claimed for it.
        length = written_;
      }
    }
    std::string out;
    out.reserve(256 + body_.size());
    AppendHead(out, keep, length, false);
    if (!head && allowed) out.append(body_);
    conn_.WriteAll(out);
  }

  // More than kBufferBeforeChunking bytes: the head is settled now, without a length of our own.
  // It waits in out_ with the body until a piece is full or the handler returns, so that a
  // reply of a few kilobytes still leaves in one write.
  void StartStream() {
    bool keep = WantsKeepAlive();
    if (declared_ < 0) {
      if (req_.AtLeast(1, 1)) {
        chunked_ = true;
      } else {
        keep = false;  // the end of the body is the end of the connection
      }
    }
    stream_keep_ = keep;
    head_sent_ = true;
    AppendHead(out_, keep, std::nullopt, chunked_);
    if (body_.size() >= kStreamPiece) FlushPiece();
  }

  // Moves the buffered body bytes into out_, as a chunk when chunked.
  void AppendPiece() {
    if (body_.empty()) return;
    if (chunked_) {
      AppendHex(out_, body_.size());
      out_.append("\r\n").append(body_).append("\r\n");
    } else {
      out_.append(body_);
    }
    body_.clear();
  }

  void FlushPiece() {
    AppendPiece();
    conn_.WriteAll(out_);
    out_.clear();
  }

  Connection& conn_;
  RequestParser& parser_;
  Request& req_;
  Headers header_;
  std::optional<Headers> late_;
  int status_ = 0;
  bool frozen_ = false;
  std::int64_t declared_ = -1;  // the handler's own Content-Length
  std::uint64_t written_ = 0;
  std::string body_;  // buffered body bytes not yet sent
  std::string out_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool stream_keep_ = true;
  const bool expect_continue_;
  bool body_requested_ = false;
  std::optional<std::string> read_error_;
};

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
      if (head == Head::kClosed) {
        Abort();
        return;
      }
      if (head == Head::kAnswered) {
        CloseAfterReply();
        return;
      }
      const Outcome outcome = Serve(*parser, req);
      if (outcome == Outcome::kAbort || broken_) {
        Abort();
        return;
      }
      if (outcome == Outcome::kClose) {
        CloseAfterReply();
        return;
      }
      if (in_.Empty()) {
        in_.Release();
        WaitForRequest();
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
  for (;;) {
    if (!in_.Empty()) {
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
          Answer(ServerReply("431 Request Header Fields Too Large",
                             "431 Request Header Fields Too Large"));
          return Head::kAnswered;
        }
        if (parser->unsupported_transfer_coding) {
          Answer(ServerReply("501 Not Implemented", "Unsupported transfer encoding"));
          return Head::kAnswered;
        }
        if (ec != bhttp::error::bad_version) {
          Answer(ServerReply("400 Bad Request", "400 Bad Request"));
          return Head::kAnswered;
        }
        // The parser takes only 1.0 and 1.1; tell a well-formed other version from garbage.
        const std::string_view line = in_.Data();
        const std::size_t eol = line.find("\r\n");
        if (eol == std::string_view::npos) {
          if (line.size() >= kHeaderLimit) {
            Answer(ServerReply("431 Request Header Fields Too Large",
                               "431 Request Header Fields Too Large"));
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
            Answer(ServerReply("400 Bad Request", "400 Bad Request"));
            return Head::kAnswered;
          }
          if (v[5] != '1') {
            Answer(ServerReply("505 HTTP Version Not Supported: unsupported protocol version",
                               "505 HTTP Version Not Supported: unsupported protocol version"));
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
        Answer(ServerReply("431 Request Header Fields Too Large",
                           "431 Request Header Fields Too Large"));
        return Head::kAnswered;
      }
      return Head::kClosed;  // the client went away before a whole header: nothing to answer
    }
  }
  if (real_minor >= 0) req.ProtoMinor = real_minor;
  if (req.AtLeast(1, 1) && !parser->has_host) {
    Answer(ServerReply("400 Bad Request: missing required Host header",
                       "400 Bad Request: missing required Host header"));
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

void ServeConnection(const Handler& handler, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  std::make_shared<Connection>(handler, std::move(socket))->WaitForRequest();
}

}  // namespace platform::http::detail
