/*
 * Runs a real server on a loopback port and talks to it over sockets, checking the bytes and the
 * connection's fate for each kind of request. The fixture starts the server on its own thread with
 * a handler chosen by the test, and stops, joins and destroys it in TearDown. Handlers run on
 * server threads, so what they record is kept under a mutex or in atomics and read back by the
 * test thread. Later tests park handlers through the task functions and use a gate or a stored
 * resume call to decide when they go on. Many checks rely on a quiet period, where no data within
 * some milliseconds means nothing was answered.
 */
#include "platform/http/server.h"
#include "platform/task/suspend.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/platform/http/test_client.h"

namespace platform::http {
namespace {

using http_test::Client;
using http_test::Reply;

// Holds a handler until the test opens it; tells when a handler has got there.
class Gate {
 public:
  // Marks arrival before blocking, so AwaitReached may return slightly before the handler sleeps.
  // An Open in that gap is not lost, since the wait checks open_ before it sleeps. Once opened,
  // the gate stays open for later callers.
  void Wait() {
    reached_ = true;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Polls without a time limit: if no handler ever calls Wait, the test hangs here.
  void AwaitReached() const {
    while (!reached_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Open() {
    {
      // The flag changes under the mutex so that a waiter cannot check it, miss the change and
      // then sleep through the notification.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, unlike reached_, which is read without the lock and is therefore atomic.
  bool open_ = false;
  std::atomic<bool> reached_{false};
};

// Reads a whole request body through the Reader, `step` bytes at a time.
std::string ReadBody(Request& r, std::size_t step = 4096) {
  std::string out;
  std::string buf(step, '\0');
  for (;;) {
    // A read gives a byte count, with 0 for the end of the body, or an error. An error is appended
    // to what had arrived, so a body cut after "abc" shows up as "abc<error: ...>".
    auto n = r.Body->Read(buf.data(), buf.size());
    if (!n) return out + "<error: " + n.error() + ">";
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// `reply` with the value of each Date field replaced by "*".
std::string WithoutDate(std::string_view reply) {
  // The leading CRLF ties the match to the start of a header line, so "Date: " inside another
  // field's value is left alone.
  constexpr std::string_view kField = "\r\nDate: ";
  std::string out;
  for (;;) {
    // Each round handles one Date field. For "A\r\nDate: Mon\r\nB" it appends "A\r\nDate: *" and
    // continues from "\r\nB". With no Date field left, or one without a closing CRLF, the rest is
    // copied as it stands.
    const std::size_t at = reply.find(kField);
    const std::size_t end =
        at == std::string_view::npos ? at : reply.find("\r\n", at + kField.size());
    if (end == std::string_view::npos) return out.append(reply);
    out.append(reply.substr(0, at + kField.size())).append("*");
    // The CRLF that ends the value stays in the input, because the next match needs it as its own
    // beginning.
    reply.remove_prefix(end);
  }
}

// Counts the entries of the process's descriptor directory. The directory stream being read is one
// of them, but it is in every count, so comparing two counts is still fair.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// Whether the process is back to `n` open descriptors within a few seconds: a server closes a
// connection once it has seen the client close it.
bool DescriptorsBackTo(std::size_t n) {
  for (int i = 0; i < 5000; ++i) {
    // Fewer than n also passes, as a connection from before the baseline may have closed in the
    // meantime.
    if (OpenDescriptors() <= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class ServerTest : public ::testing::Test {
 protected:
  // The handler runs on the server's threads; what it saw is reported through `seen_`.
  void Start(Handler handler, unsigned threads = 2) {
    server_ = std::make_unique<Server>(std::move(handler), threads);
    // Port 0 lets the system choose a free port; the returned number is the one clients must
    // connect to. Listening is complete before the thread starts, so a client may connect at once,
    // even if Serve has not begun.
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    // The result is written by this thread and read in TearDown only after the join, which is what
    // orders the two accesses.
    serving_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }

  void TearDown() override {
    // Tests that destroy the server themselves leave the pointer null, and this makes the second
    // teardown do nothing.
    if (!server_) return;
    // The order matters: Stop makes Serve return, the join waits for that, and only then may the
    // server be destroyed. An empty result means Serve ended without an error.
    server_->Stop();
    serving_.join();
    EXPECT_EQ(serve_result_, "");
    server_.reset();
  }

  // A handler that records each request's path and answers with `body` (by path).
  void StartEcho() {
    Start([this](ResponseWriter& w, Request& r) {
      {
        // Several server threads may run this handler at once. The request is recorded before
        // anything is written, so a client that has its reply will find the request in Seen().
        std::lock_guard lock(mu_);
        seen_.push_back(r.Method + " " + r.Path);
      }
      if (r.Path == "/read") {
        w.Write(ReadBody(r));
        return;
      }
      if (r.Path == "/size") {
        // /size?n: a body of n bytes written in pieces of 1000.
        std::size_t n = std::stoul(r.RawQuery);
        std::string piece(1000, 'x');
        // For n = 2049 the pieces are 1000, 1000 and 49 bytes. No length is declared, so the
        // server has to choose the framing itself.
        while (n > 0) {
          const std::size_t k = std::min(n, piece.size());
          w.Write(std::string_view(piece).substr(0, k));
          n -= k;
        }
        return;
      }
      // Only sets the field and falls through to the common answer below.
      if (r.Path == "/close") w.Header().Set("Connection", "close");
      if (r.Path == "/nocontent") {
        w.WriteHeader(204);
        // A 204 has no body. If these bytes reached the wire, they would be taken for the start of
        // the next reply on the connection.
        w.Write("dropped");
        return;
      }
      if (r.Path == "/length") {
        // A length set by the handler keeps the reply unchunked even though 3000 bytes is past the
        // size at which an undeclared body becomes chunked.
        w.Header().Set("Content-Length", "3000");
        w.Write(std::string(3000, 'y'));
        return;
      }
      if (r.Path == "/empty") return;
      w.Header().Set("Content-Type", "text/plain");
      w.Write("hello " + r.Path);
    });
  }

  // Returns a copy, so the caller can compare it without holding the lock while handlers go on
  // appending.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void ClearSeen() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  // Null before Start and after the server was destroyed; TearDown relies on that.
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::string serve_result_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(ServerTest, WhatTheDoorAnswersByteForByte) {
  StartEcho();
  // These refusals carry neither Date nor Content-Length; the closing of the connection ends their
  // body. That is why each case reads until the server closes.
  const std::string plain400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  const std::string host400 =
      "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request: missing required Host header";
  const std::string hosts400 =
      "HTTP/1.1 400 Bad Request: too many Host headers\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request: too many Host headers";
  const std::string te501 =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\nUnsupported transfer encoding";
  const std::string version505 =
      "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "505 HTTP Version Not Supported: unsupported protocol version";
  // Asked for after each request below; the server must not serve it.
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  // Asks for a close so that reading to the end finishes even in cases where the server would
  // otherwise keep the connection.
  const std::string last = "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string last200 =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 11\r\n"
      "Connection: close\r\n\r\nhello /last";
  // A case with two initialisers leaves served empty, which states that no handler ran. Where a
  // refused or closing request is followed by next, the missing "GET /next" shows that the server
  // dropped what came behind it.
  const struct {
    std::string request;
    std::string reply;  // every byte until the server closes, the date's value as "*"
    std::vector<std::string> served = {};
  } cases[] = {
      {"NONSENSE\r\n\r\n", plain400},
      {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {std::string("GET /a\x01z HTTP/1.1\r\nHost: x\r\n\r\n"), plain400},
      {"GET /a\x7fz HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"GET users HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"GET / HTTP/1.10\r\nHost: x\r\n\r\n", plain400},
      {"GET / HTTPS/1.1\r\nHost: x\r\n\r\n", plain400},
      {"GET / HTTP/1.1\r\nHost x\r\n\r\n", plain400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", plain400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", plain400},
      {"GET / HTTP/1.1\r\n\r\n", host400},
      {"GET / HTTP/1.1\r\nhost-name: x\r\n\r\n", host400},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + next, hosts400},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: b\r\nhost: x\r\n\r\n", hosts400},
      {"GET / HTTP/1.1\r\nHost:\r\nHost: x\r\n\r\n", hosts400},
      {"GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", hosts400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", te501},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", te501},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", version505},
      {"GET / HTTP/0.9\r\nHost: x\r\n\r\n", version505},
      {"GET / HTTP/3.1\r\n\r\n", version505},
      // HTTP/1.0 with a transfer coding: served, then closed whatever the client asked.
      {"POST /read HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n" + next,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 3\r\n\r\nabc",
       {"POST /read"}},
      {"POST /unread HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n" + next,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 13\r\n\r\n"
       "hello /unread",
       {"POST /unread"}},
      // Empty lines before a request line are ignored; the parser takes no bare LF for one.
      {"\r\n" + last, last200, {"GET /last"}},
      {"\r\n\r\n\r\n" + last, last200, {"GET /last"}},
      {"POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n" + last,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 3\r\n\r\nabc" + last200,
       {"POST /read", "GET /last"}},
      {"POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n\r\n\r\n" + last,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 3\r\n\r\nabc" + last200,
       {"POST /read", "GET /last"}},
      {"\n" + last, plain400},
      {"\r\r\n" + last, plain400},
  };
  // Taken once the server is listening, so its own sockets are part of the baseline and only
  // leftover connections can raise the count.
  const std::size_t descriptors = OpenDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ClearSeen();
    {
      // The inner block closes the client's socket before the next case. The server waits for that
      // close before it gives up its own descriptor.
      Client client(port_);
      client.Send(c.request);
      EXPECT_EQ(WithoutDate(client.ReadToClose()), c.reply);
    }
    EXPECT_EQ(Seen(), c.served);
  }
  // Every connection above was closed by the server too.
  EXPECT_TRUE(DescriptorsBackTo(descriptors));
}

TEST_F(ServerTest, EmptyLinesKeepAConnectionIdle) {
  StartEcho();
  Client client(port_);
  for (int i = 0; i < 50; ++i) client.Send("\r\n");
  // Ends in the middle of a line ending. The server must hold the lone CR and wait, neither
  // answering 400 nor forgetting it.
  client.Send("\r\n\r");
  EXPECT_FALSE(client.DataWithin(50));
  // The CR left over above and this LF make one more empty line.
  client.Send("\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.ReadReply().body, "hello /a");
  client.Send("\r\n");
  EXPECT_FALSE(client.DataWithin(50));
  client.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.ReadReply().body, "hello /b");
  // The client's close still ends a connection that sent only empty lines since.
  client.Send("\r\n\r\n");
  ::shutdown(client.fd(), SHUT_WR);
  // Only the sending side was shut down, so the client can still read and observe the server's own
  // close.
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_EQ(Seen(), (std::vector<std::string>{"GET /a", "GET /b"}));
}

TEST_F(ServerTest, RequestLineSplitAcrossWritesStillGetsVersionReply) {
  StartEcho();
  Client client(port_);
  client.Send("GET / HTTP/2.");
  // Gives the first piece time to be read alone; without the pause both could arrive together and
  // the split would not be tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.Send("0\r\nHost: x\r\n\r\n");
  // Thirty characters reach through "Not ", enough to tell the version reply from a plain 400.
  EXPECT_EQ(client.ReadToClose().substr(0, 30), "HTTP/1.1 505 HTTP Version Not ");
}

TEST_F(ServerTest, HeaderBlockOverTheLimitGets431) {
  StartEcho();
  // The two big fields make 1,048,576 bytes, and the limit is 1,052,672. The 8192-byte field C
  // takes the first request to over 1,056,768, while the second request adds only a few dozen
  // bytes and stays under.
  const std::string big(512 * 1024, 'a');
  {
    Client client(port_);
    // Two fields of 512 KiB and a bit: past 1 MiB + 4096 in all.
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\nA: " + big + "\r\nB: " + big +
                          "\r\nC: " + std::string(8192, 'c') + "\r\n\r\n";
    // Sent from another thread because the server may answer and close before taking everything.
    // Send can then fail, which is expected here, and an exception leaving a thread function would
    // end the process.
    std::thread sender([&] {
      try {
        client.Send(request);
      } catch (...) {
      }
    });
    EXPECT_EQ(client.ReadToClose(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "431 Request Header Fields Too Large");
    // The thread uses client and request by reference, so it must finish before this block
    // destroys them.
    sender.join();
  }
  {
    // Just under the limit is served.
    Client client(port_);
    client.Send("GET /under HTTP/1.1\r\nHost: x\r\nA: " + big + "\r\nB: " + big + "\r\n\r\n");
    EXPECT_EQ(client.ReadReply().Status(), 200);
  }
  EXPECT_EQ(Seen(), std::vector<std::string>{"GET /under"});
}

TEST_F(ServerTest, ExpectationOtherThanContinueGets417) {
  StartEcho();
  Client client(port_);
  // The body follows at once, but the refusal comes without the handler running. The connection
  // closes, so "abc" is never parsed as a request.
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: something\r\nContent-Length: 3\r\n\r\nabc");
  Reply r = client.ReadReply();
  EXPECT_EQ(r.status_line, "HTTP/1.1 417 Expectation Failed");
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_EQ(r.Get("Content-Length"), "0");
  EXPECT_TRUE(r.Get("Date"));
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(client.ServerClosed());
  EXPECT_TRUE(Seen().empty());
}

TEST_F(ServerTest, OptionsStarIsAnsweredAndTheConnectionKept) {
  StartEcho();
  Client client(port_);
  client.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply r = client.ReadReply();
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  // Exactly two fields, in this order: this answer comes from the server itself, so the handler's
  // Content-Type must not appear.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>("Content-Length", "0")));
  EXPECT_EQ(r.headers[1].first, "Date");
  client.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.ReadReply().body, "hello /after");
  // Any other method with "*" goes to the handler.
  client.Send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.ReadReply().body, "hello *");
  EXPECT_EQ(Seen(), (std::vector<std::string>{"GET /after", "GET *"}));
}

TEST_F(ServerTest, ReplyFieldsAndDate) {
  StartEcho();
  Client client(port_);
  client.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply r = client.ReadReply();
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>("Content-Type", "text/plain")));
  EXPECT_EQ(r.headers[1].first, "Date");
  // Eight is the length of "hello /x", which the server counted itself as the handler set no
  // length.
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>("Content-Length", "8")));
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  const std::string& date = r.headers[1].second;
  // The format has a fixed width: a comma and a space at index 3, the time ending at index 25,
  // then " GMT" up to 29. A one-digit day without its zero would fail here.
  ASSERT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(3, 2), ", ");
  EXPECT_EQ(date.substr(25), " GMT");
  EXPECT_EQ(r.body, "hello /x");
}

TEST_F(ServerTest, HandlerSeesTheRequestAsSent) {
  struct Seen {
    std::string method, target, raw_path, path, query, host, body;
    int major = 0, minor = 0;
  };
  std::mutex mu;
  Seen seen;
  Start([&](ResponseWriter& w, Request& r) {
    // Held for the whole handler, body read included, so the test thread cannot see a half-filled
    // record.
    std::lock_guard lock(mu);
    // A missing Host is stored as "-" to tell it from an empty one. Reading at most 3 bytes at a
    // time makes "hello world" take at least four reads, which also tests carrying on across the
    // two chunks of 5 and 6 bytes.
    seen = {r.Method, r.Target, r.RawPath, r.Path, r.RawQuery,
            r.Header.Get("host") ? *r.Header.Get("host") : "-", ReadBody(r, 3),
            r.ProtoMajor, r.ProtoMinor};
  });
  const struct {
    std::string request;
    Seen want;
  } cases[] = {
      {"get /users/a%20b?id=5&x HTTP/1.1\r\nHost: h\r\n\r\n",
       {"get", "/users/a%20b?id=5&x", "/users/a%20b", "/users/a b", "id=5&x", "h", "", 1, 1}},
      {"GET http://example.com/x?q HTTP/1.1\r\nHost: h\r\n\r\n",
       {"GET", "http://example.com/x?q", "/x", "/x", "q", "h", "", 1, 1}},
      {"GET http://example.com HTTP/1.1\r\nHost: h\r\n\r\n",
       {"GET", "http://example.com", "", "", "", "h", "", 1, 1}},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: h\r\n\r\n",
       {"CONNECT", "example.com:443", "", "", "", "h", "", 1, 1}},
      {"GET / HTTP/1.0\r\n\r\n", {"GET", "/", "/", "/", "", "-", "", 1, 0}},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", {"GET", "/", "/", "/", "", "h", "", 1, 2}},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world",
       {"POST", "/p", "/p", "/p", "", "h", "hello world", 1, 1}},
      {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       {"POST", "/c", "/c", "/c", "", "h", "hello world", 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port_);
    client.Send(c.request);
    // Read before taking the mutex: the handler needs it to finish, so locking first would leave
    // both sides waiting.
    Reply r = client.ReadReply();
    EXPECT_EQ(r.Status(), 200);
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, c.want.method);
    EXPECT_EQ(seen.target, c.want.target);
    EXPECT_EQ(seen.raw_path, c.want.raw_path);
    EXPECT_EQ(seen.path, c.want.path);
    EXPECT_EQ(seen.query, c.want.query);
    EXPECT_EQ(seen.host, c.want.host);
    EXPECT_EQ(seen.body, c.want.body);
    EXPECT_EQ(seen.major, c.want.major);
    EXPECT_EQ(seen.minor, c.want.minor);
  }
}

TEST_F(ServerTest, BodyFraming) {
  StartEcho();
  {
    Client client(port_);
    // 2048 bytes is the largest undeclared body that still gets a Content-Length; one byte more,
    // in the next request, switches to chunks.
    client.Send("GET /size?2048 HTTP/1.1\r\nHost: x\r\n\r\n");
    Reply r = client.ReadReply();
    EXPECT_EQ(r.Get("Content-Length"), "2048");
    EXPECT_FALSE(r.Get("Transfer-Encoding"));
    EXPECT_EQ(r.body, std::string(2048, 'x'));

    client.Send("GET /size?2049 HTTP/1.1\r\nHost: x\r\n\r\n");
    r = client.ReadReply();
    EXPECT_FALSE(r.Get("Content-Length"));
    EXPECT_EQ(r.Get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body, std::string(2049, 'x'));

    client.Send("GET /size?100000 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.ReadReply().body, std::string(100000, 'x'));

    // A handler that writes nothing still gets an explicit zero length, without which the client
    // could not tell where the reply ends on a kept connection.
    client.Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
    r = client.ReadReply();
    EXPECT_EQ(r.Get("Content-Length"), "0");

    // The handler also writes "dropped" here. Were it sent, the reply to the next request on this
    // connection would not parse.
    client.Send("GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n");
    r = client.ReadReply();
    EXPECT_EQ(r.Status(), 204);
    EXPECT_FALSE(r.Get("Content-Length"));

    client.Send("GET /length HTTP/1.1\r\nHost: x\r\n\r\n");
    r = client.ReadReply();
    EXPECT_EQ(r.Get("Content-Length"), "3000");
    EXPECT_FALSE(r.Get("Transfer-Encoding"));
    EXPECT_EQ(r.body, std::string(3000, 'y'));

    // The connection carried all of it.
    client.Send("GET /last HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.ReadReply().body, "hello /last");
  }
  {
    // HTTP/1.0 cannot take chunks: no length, and the end of the connection ends the body.
    Client client(port_);
    client.Send("GET /size?2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // With no length and no chunks the body runs until the close. The request asked for
    // keep-alive, so the missing Connection field shows that the server did not grant it.
    Reply r = client.ReadReply();
    EXPECT_FALSE(r.Get("Content-Length"));
    EXPECT_FALSE(r.Get("Transfer-Encoding"));
    EXPECT_FALSE(r.Get("Connection"));
    EXPECT_EQ(r.body, std::string(2049, 'x'));
  }
}

TEST_F(ServerTest, HeadGetsFieldsWithoutBody) {
  StartEcho();
  Client client(port_);
  client.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n");
  // The argument tells the client that no body follows; otherwise it would wait for the 8 bytes
  // that Content-Length announces.
  Reply r = client.ReadReply(true);
  EXPECT_EQ(r.Get("Content-Length"), "8");
  EXPECT_EQ(r.Get("Content-Type"), "text/plain");

  // 5000 bytes is too long for a counted length, and a HEAD reply has no chunks to announce, so
  // neither framing field appears.
  client.Send("HEAD /size?5000 HTTP/1.1\r\nHost: x\r\n\r\n");
  r = client.ReadReply(true);
  EXPECT_EQ(r.Status(), 200);
  EXPECT_FALSE(r.Get("Content-Length"));
  EXPECT_FALSE(r.Get("Transfer-Encoding"));

  // No body bytes followed either reply: the next reply starts right here.
  client.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  r = client.ReadReply();
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "hello /next");
}

TEST_F(ServerTest, PersistenceRules) {
  StartEcho();
  {
    Client client(port_);
    // HTTP/1.0 closes by default, and the server does so without naming it in a Connection field.
    client.Send("GET /a HTTP/1.0\r\n\r\n");
    Reply r = client.ReadReply();
    EXPECT_EQ(r.body, "hello /a");
    EXPECT_FALSE(r.Get("Connection"));
    EXPECT_TRUE(client.ServerClosed());
  }
  {
    Client client(port_);
    // The option is matched without regard to case, "Keep-Alive" here and "keep-alive" below. An
    // HTTP/1.0 client is told explicitly that the connection stays open.
    client.Send("GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    Reply r = client.ReadReply();
    EXPECT_EQ(r.Get("Connection"), "keep-alive");
    client.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(client.ReadReply().body, "hello /b");
  }
  {
    Client client(port_);
    client.Send("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    Reply r = client.ReadReply();
    EXPECT_EQ(r.Get("Connection"), "close");
    EXPECT_EQ(r.body, "hello /a");
    EXPECT_TRUE(client.ServerClosed());
  }
  {
    Client client(port_);
    // The request would allow reuse; it is the handler's own Connection field that ends the
    // connection.
    client.Send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
    Reply r = client.ReadReply();
    EXPECT_EQ(r.Get("Connection"), "close");
    EXPECT_TRUE(client.ServerClosed());
  }
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  StartEcho();
  Client client(port_);
  // All three go out in one send, so the server must stop the middle body after exactly 3 bytes to
  // find the third request. Although it has two threads, one connection's requests are served in
  // turn.
  client.Send(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /three HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.ReadReply().body, "hello /one");
  EXPECT_EQ(client.ReadReply().body, "abc");
  EXPECT_EQ(client.ReadReply().body, "hello /three");
  EXPECT_EQ(Seen(), (std::vector<std::string>{"GET /one", "POST /read", "GET /three"}));
}

TEST_F(ServerTest, ContinueIsSentOnTheFirstBodyReadOnly) {
  StartEcho();
  Client client(port_);
  client.Send(
      "POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  // The interim reply is exactly 25 bytes: 21 for the status line and two CRLF pairs. The body is
  // sent only after it has arrived, so the handler's first read must have triggered it.
  EXPECT_EQ(client.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("0123456789");
  Reply r = client.ReadReply();
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.body, "0123456789");
  // Nothing else was queued before the next reply.
  client.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  // A second interim reply would be read here first and show up as a 100 status line.
  EXPECT_EQ(client.ReadReply().status_line, "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, ContinueIsNeverSentWhenTheHandlerDoesNotRead) {
  StartEcho();
  Client client(port_);
  client.Send("POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  // The first reply read is already the final one, so no 100 came before it.
  Reply r = client.ReadReply();
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "hello /x");
  // The body may still come, or not: the connection cannot be reused.
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed());
}

TEST_F(ServerTest, ContinueIsNotSentWithoutABodyOrToHttp10) {
  StartEcho();
  Client client(port_);
  // With a length of 0 there is nothing to invite the client to send, so the handler's read
  // reports the end at once and the first reply is the 200.
  client.Send("POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n");
  Reply r = client.ReadReply();
  EXPECT_EQ(r.Status(), 200);
  // HTTP/1.0 has no interim replies, so the body comes along with the head and the expectation is
  // ignored.
  client.Send(
      "POST /read HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
      "Content-Length: 2\r\n\r\nhi");
  r = client.ReadReply();
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.body, "hi");
}

TEST_F(ServerTest, UnreadBodyNeverBleedsIntoTheNextRequest) {
  StartEcho();
  // The body is itself a complete request of 35 bytes. If the server left it in its input after a
  // handler that does not read, it would be served as the next request.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  Client client(port_);
  client.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
              "\r\n\r\n" + smuggled);
  EXPECT_EQ(client.ReadReply().body, "hello /x");
  client.Send("POST /y HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
              ([&] {
                char size[16];
                // Chunk sizes are hexadecimal: 35 bytes are announced as "23", the same amount
                // that the first request gave in decimal.
                std::snprintf(size, sizeof size, "%zx", smuggled.size());
                return std::string(size);
              })() +
              "\r\n" + smuggled + "\r\n0\r\n\r\n");
  EXPECT_EQ(client.ReadReply().body, "hello /y");
  client.Send("GET /z HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.ReadReply().body, "hello /z");
  // Three entries and no "GET /smuggled": both unread bodies were skipped, and the connection was
  // still reused.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"POST /x", "POST /y", "GET /z"}));
}

TEST_F(ServerTest, LargeUnreadBodyClosesTheConnection) {
  StartEcho();
  Client client(port_);
  const std::size_t size = 1 << 20;
  // One MiB may not fit in the socket buffers while the handler reads none of it, so sending here
  // directly could block before the reply is read. The server's close may also make Send throw,
  // which is ignored.
  std::thread sender([&] {
    try {
      client.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                  "\r\n\r\n" + std::string(size, 'b'));
    } catch (...) {
    }
  });
  Reply r = client.ReadReply();
  EXPECT_EQ(r.body, "hello /x");
  // Small unread bodies are skipped and the connection kept; at this size the server gives the
  // connection up.
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_TRUE(client.ServerClosed());
  sender.join();
}

TEST_F(ServerTest, BodyCutShortIsAReadError) {
  std::promise<std::string> got;
  // A promise can be set only once, so this handler allows for a single request in the whole test.
  Start([&](ResponseWriter& w, Request& r) { got.set_value(ReadBody(r)); });
  {
    Client client(port_);
    client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    ::shutdown(client.fd(), SHUT_WR);
    auto result = got.get_future();
    // The 3 bytes that came are delivered first, and only then the error. Ending with a plain 0
    // would make a truncated body look complete.
    EXPECT_EQ(result.get(), "abc<error: unexpected EOF>");
  }
}

TEST_F(ServerTest, IdleConnectionIsHeldWhileOthersAreServed) {
  StartEcho();
  // Together with the half-sent request, this makes as many waiting connections as there are
  // server threads. If waiting held a thread, the requests below would never be answered.
  Client idle(port_);
  Client half(port_);
  half.Send("GET /half");  // a request that never completes
  for (int i = 0; i < 3; ++i) {
    Client other(port_);
    other.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(other.ReadReply().body, "hello /other");
  }
  EXPECT_FALSE(idle.DataWithin(50));
  // A zero wait only looks at what has already arrived; the line above has given the server its 50
  // ms.
  EXPECT_FALSE(half.DataWithin(0));
  // Both are still open and usable.
  idle.Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.ReadReply().body, "hello /late");
  // Completes "GET /half" into a full request line, so the server must have kept the earlier
  // bytes.
  half.Send(" HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(half.ReadReply().body, "hello /half");
}

TEST_F(ServerTest, BlockedHandlerDoesNotStallOtherConnections) {
  Gate gate;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/block") gate.Wait();
    w.Write(r.Path);
  });
  Client slow(port_);
  slow.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  // Makes sure one of the two threads is really held before the fast requests start; otherwise
  // they might simply be served first.
  gate.AwaitReached();
  for (int i = 0; i < 3; ++i) {
    Client fast(port_);
    fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(fast.ReadReply().body, "/fast");
  }
  EXPECT_FALSE(slow.DataWithin(0));
  gate.Open();
  EXPECT_EQ(slow.ReadReply().body, "/block");
}

TEST_F(ServerTest, DrainAnswersRequestsInFlightClosesIdleConnectionsAndTakesNoNewOnes) {
  Gate gate;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/block") gate.Wait();
    w.Write(r.Path);
  });
  // Serves one request first, so that this is a kept connection between requests when the drain
  // begins.
  Client idle(port_);
  idle.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.ReadReply().Get("Connection"), std::nullopt);
  // On the heap so that it can be closed in the middle of the test, before the last wait.
  auto busy = std::make_unique<Client>(port_);
  // A second request is already sent behind the one in flight: it is not served.
  busy->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  gate.AwaitReached();

  server_->BeginDrain();
  EXPECT_TRUE(server_->Draining());
  EXPECT_TRUE(idle.ServerClosed());
  // The handler is still held by the gate, so the drain cannot be complete and the wait must run
  // out.
  EXPECT_FALSE(server_->WaitDrained(std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(50)));
  gate.Open();
  const Reply last = busy->ReadReply();
  EXPECT_EQ(last.body, "/block");
  // The request did not ask for a close. The field comes from the drain and tells the client that
  // its second request will get no answer.
  EXPECT_EQ(last.Get("Connection"), "close");
  EXPECT_TRUE(busy->ServerClosed());
  busy.reset();  // the server waits for the client's end after its last reply
  EXPECT_THROW(Client late(port_), std::runtime_error) << "accepted while draining";
  EXPECT_TRUE(server_->WaitDrained(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

// A request that arrives on an idle connection just as the drain begins is read before the end of
// input the drain sets there; it is served, and that end is not taken for its client leaving.
TEST_F(ServerTest, ARequestThatMeetsTheDrainIsServedNotCutAsIfItsClientLeft) {
  Gate gate;
  std::mutex mu;
  // Set while the handler is parked and emptied by whoever resumes it. Both this and cut are
  // guarded by mu, since callbacks, handler and test run on different threads.
  task::Resume parked;
  std::optional<task::Cut> cut;
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/block") gate.Wait();
        if (r.Path == "/park") {
          // Parks the handler and hands its resume call to the first callback. The second runs if
          // the wait is cut short; it records why and must resume the handler itself.
          task::SuspendUntil(
              std::chrono::steady_clock::now() + std::chrono::minutes(1),
              [&](task::Resume resume) {
                std::lock_guard lock(mu);
                parked = std::move(resume);
              },
              [&](task::Cut why) {
                std::unique_lock lock(mu);
                cut = why;
                // Taking the call out leaves null behind, so it cannot be used twice. It is made
                // after unlocking because the resumed handler locks mu as its next step.
                task::Resume resume = std::exchange(parked, nullptr);
                lock.unlock();
                if (resume) resume();
              });
          std::lock_guard lock(mu);
          w.Write(cut ? "cut" : "resumed");
          return;
        }
        w.Write(r.Path);
      },
      1);
  Client idle(port_);
  idle.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.ReadReply().body, "/first");
  Client blocker(port_);
  blocker.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  gate.AwaitReached();
  // The one thread is held: the request waits in the socket while the drain ends its input.
  idle.Send("GET /park HTTP/1.1\r\nHost: x\r\n\r\n");
  server_->BeginDrain();
  // The accepting thread closes the door, then ends the idle connections' input.
  for (bool refused = false; !refused;) {
    try {
      Client late(port_);
    } catch (const std::runtime_error&) {
      refused = true;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.Open();
  EXPECT_EQ(blocker.ReadReply().body, "/block");
  // The lock is released at the end of each round, which lets the callbacks in to set what this
  // loop waits for.
  while (true) {
    std::lock_guard lock(mu);
    if (parked || cut) break;
  }
  // Had the drain's end of input been taken for a departed client, the cut callback would have
  // resumed the handler and "cut" would arrive here.
  EXPECT_FALSE(idle.DataWithin(200)) << "answered before it was resumed";
  {
    std::lock_guard lock(mu);
    // The handler locks mu once it wakes, so it answers only after this block has released it.
    if (parked) std::exchange(parked, nullptr)();
  }
  const Reply reply = idle.ReadReply();
  EXPECT_EQ(reply.body, "resumed");
  EXPECT_EQ(reply.Get("Connection"), "close");
}

// A handler parked with a deadline is told at once when its client leaves, also when the request
// arrived in the same packet as the client's close, or on a connection that served others before.
TEST_F(ServerTest, AParkedHandlerIsCutWhenItsClientLeaves) {
  std::mutex mu;
  std::condition_variable changed;
  int cuts = 0;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path != "/park") {
      w.Write(r.Path);
      return;
    }
    // Each request gets its own record, shared by both callbacks. Shared ownership keeps it alive
    // for whichever callback holds it last.
    struct Parked {
      std::mutex mu;
      task::Resume resume;
    };
    auto parked = std::make_shared<Parked>();
    task::SuspendUntil(
        std::chrono::steady_clock::now() + std::chrono::minutes(1),
        [parked](task::Resume resume) {
          std::lock_guard lock(parked->mu);
          parked->resume = std::move(resume);
        },
        [&, parked](task::Cut why) {
          EXPECT_EQ(why, task::Cut::kClientGone);
          {
            std::lock_guard lock(mu);
            ++cuts;
            changed.notify_all();
          }
          std::unique_lock lock(parked->mu);
          // Moved out under the lock and called after it. Being cut does not wake the handler by
          // itself: without this call it would stay parked.
          task::Resume resume = std::move(parked->resume);
          lock.unlock();
          resume();
        });
  });
  // The limit of 30 seconds is below the handlers' one-minute deadline, so a cut caused by that
  // deadline could not satisfy it. The count is cumulative, 1 after the first client and 2 after
  // the second.
  const auto cutWithin = [&](int want) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return cuts == want; });
  };
  {
    Client client(port_);
    client.Send("GET /park HTTP/1.1\r\nHost: x\r\n\r\n");
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(cutWithin(1));
  }
  {
    Client client(port_);
    client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.ReadReply().body, "/a");
    // The same connection has already served "/a", so its watch for the client's departure must
    // work again for a later request. The end of this block closes the socket.
    client.Send("GET /park HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // parked before the close
  }
  EXPECT_TRUE(cutWithin(2));
}

TEST_F(ServerTest, WorkRunElsewhereParksTheHandlerNotItsThread) {
  task::Lane lane;
  Gate gate;
  // One thread: had the handler kept it while the lane works, nothing else could be served.
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/lane") {
          std::thread::id ran;
          // Returns only after the work is done, so ran and the gate can be captured by reference
          // and ran can be compared right after.
          task::RunOn(lane, [&] {
            ran = std::this_thread::get_id();
            gate.Wait();
          });
          EXPECT_NE(ran, std::this_thread::get_id());
        }
        w.Write(r.Path);
      },
      1);
  Client slow(port_);
  slow.Send("GET /lane HTTP/1.1\r\nHost: x\r\n\r\n");
  gate.AwaitReached();
  Client fast(port_);
  fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  // The server's only thread answers this while the lane is still held at the gate, which shows
  // that the first handler gave that thread back.
  EXPECT_EQ(fast.ReadReply().body, "/fast");
  EXPECT_FALSE(slow.DataWithin(0));
  gate.Open();
  EXPECT_EQ(slow.ReadReply().body, "/lane");
}

TEST_F(ServerTest, AParkedHandlerWhoseClientLeftFinishesIntoTheClosedSocketAndLeaksNothing) {
  std::mutex mu;
  task::Resume parked;
  std::atomic<bool> finished = false;
  Start([&](ResponseWriter& w, Request&) {
    // Parks with no deadline and no cut callback, so nothing but the stored call can wake it; the
    // client's leaving does not.
    task::Suspend([&](task::Resume resume) {
      std::lock_guard lock(mu);
      parked = std::move(resume);
    });
    w.Write(std::string(64 * 1024, 'x'));  // more than one write, into a socket that is gone
    // Set after the write, so it proves that writing to a departed client returned and let the
    // handler run to its end.
    finished = true;
  });
  // Counted before the client connects: the later check then shows that neither side of that
  // connection is left open.
  const std::size_t descriptors = OpenDescriptors();
  {
    Client gone(port_);
    gone.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    while (true) {
      std::lock_guard lock(mu);
      if (parked) break;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the close reaches the server
  {
    std::lock_guard lock(mu);
    std::exchange(parked, nullptr)();
  }
  while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(DescriptorsBackTo(descriptors));
  Client next(port_);
  next.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  // The test thread blocks in ReadReply, so another thread has to wake the handler. The earlier
  // resume left parked null, so this loop cannot pick up the old call.
  std::thread resumer([&] {  // this handler parks too
    while (true) {
      std::lock_guard lock(mu);
      if (parked) break;
    }
    std::lock_guard lock(mu);
    std::exchange(parked, nullptr)();
  });
  EXPECT_EQ(next.ReadReply().Status(), 200);
  resumer.join();
}

TEST_F(ServerTest, WaitingForADescriptorParksTheHandlerNotItsThread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/wait") {
          // With false the wait is for input, so the single-byte read after it finds data and does
          // not block the thread.
          EXPECT_TRUE(task::WaitReady(fds[0], false));
          char c = 0;
          EXPECT_EQ(::read(fds[0], &c, 1), 1);
          w.Write(std::string(1, c));
          return;
        }
        w.Write(r.Path);
      },
      1);
  Client slow(port_);
  slow.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  Client fast(port_);
  fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  // The pipe is still empty, so this answer can only come if the waiting handler has freed the one
  // thread.
  EXPECT_EQ(fast.ReadReply().body, "/fast");
  EXPECT_FALSE(slow.DataWithin(0));
  ASSERT_EQ(::write(fds[1], "k", 1), 1);
  EXPECT_EQ(slow.ReadReply().body, "k");
  // The descriptor is the handler's: still open after the wait.
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A descriptor waited on through a Watched stays registered from one wait (and one request) to
// the next, times out without being left armed, and is let go of when the server ends first.
TEST_F(ServerTest, AWatchedDescriptorServesManyWaitsAndOutlivesTheServer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Declared outside the handler because the registration it holds is meant to last across
  // requests.
  task::Watched watched;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/late") {
      // The preceding "/wait" has consumed its byte, so the pipe is empty and the 20 ms run out.
      // The next "/wait" then checks that the timeout did not spoil the registration.
      const auto ready = task::WaitReadyUntil(
          watched, fds[0], false, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      w.Write(ready == task::Ready::kTimedOut ? "timed out" : "ready");
      return;
    }
    EXPECT_EQ(task::WaitReadyUntil(watched, fds[0], false, task::kNoDeadline), task::Ready::kReady);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    w.Write(std::string(1, c));
  });
  Client client(port_);
  // Each round parks a handler, wakes it with one byte and then lets a wait expire, all on the
  // same Watched.
  for (const char c : std::string("abc")) {
    client.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(client.DataWithin(10));
    ASSERT_EQ(::write(fds[1], &c, 1), 1);
    EXPECT_EQ(client.ReadReply().body, std::string(1, c));
    client.Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.ReadReply().body, "timed out");
  }
  EXPECT_NE(watched.registration, nullptr);
  // Called early so that the server is gone before Forget. The fixture's own call later finds no
  // server and returns.
  TearDown();  // the loop ends while the descriptor is still registered with it
  watched.Forget();
  ::close(fds[0]);
  ::close(fds[1]);
}

// libpq closes a lost connection's socket itself, before its owner can let go of the Watched:
// letting go afterwards must not take the registration of whatever socket got that number
// since (another database connection, a client's), whose waits would then never end.
TEST_F(ServerTest, AWatchedDescriptorClosedByItsOwnerLeavesTheNextOneOfItsNumberAlone) {
  Start([&](ResponseWriter& w, Request&) {
    int first[2], second[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    const int number = first[0];
    // A function, not a fixed time, so each wait gets its full five seconds.
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
    task::Watched lost;
    // A new socket has room to send, so this wait for output ends at once. Its purpose is to get
    // the number registered under lost.
    EXPECT_EQ(task::WaitReadyUntil(lost, number, true, soon()), task::Ready::kReady);
    // The other socket takes the number of the closed one, and is watched in turn.
    ASSERT_EQ(::dup2(second[0], number), number);
    ::close(second[0]);
    task::Watched next;
    EXPECT_EQ(task::WaitReadyUntil(next, number, true, soon()), task::Ready::kReady);
    // The number now belongs to the second socket, so forgetting lost must recognise that its own
    // registration is gone and leave the one held by next.
    lost.Forget();
    ASSERT_EQ(::write(second[1], "k", 1), 1);
    // The byte sent from the other end makes the socket readable. If the registration had been
    // removed, the deadline would turn an endless wait into the reply "not woken".
    const auto ready = task::WaitReadyUntil(next, number, false, soon());
    w.Write(ready == task::Ready::kReady ? "ready" : "not woken");
    next.Forget();
    for (const int fd : {number, first[1], second[1]}) ::close(fd);
  });
  Client client(port_);
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.ReadReply().body, "ready");
}

TEST_F(ServerTest, HandlerExceptionDropsOnlyThatConnection) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.Path == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  });
  {
    Client client(port_);
    client.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    // The exception happens before anything was written, so the connection ends without a status
    // line. The request after it shows that the server goes on.
    EXPECT_EQ(client.ReadToClose(), "");
  }
  Client client(port_);
  client.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.ReadReply().body, "fine");
}

TEST_F(ServerTest, AnAbandonedReplyIsResetWithoutItsLastChunkEvenForHttp10) {
  // Starts as true so that a later false can only come from the write made after Abandon.
  std::atomic<bool> laterWrite{true};
  Start([&](ResponseWriter& w, Request&) {
    w.Write(std::string(10000, 'x'));
    w.Abandon();
    laterWrite = w.Write("more");
  });
  // Reads with recv directly to learn how the connection ended: error is 0 for an orderly close
  // and the errno value for a failure.
  const auto readUntilEnd = [](Client& client, int& error) {
    std::string raw;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        error = n < 0 ? errno : 0;
        return raw;
      }
      raw.append(buf, static_cast<std::size_t>(n));
    }
  };
  // The second framing string ends the Date value and the header block together, which shows that
  // no length or transfer coding came after the date.
  const struct {
    const char* request;
    const char* framing;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "Transfer-Encoding: chunked\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", " GMT\r\n\r\n"},  // no length: the end of the connection is the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port_);
    client.Send(c.request);
    int error = -1;
    const std::string raw = readUntilEnd(client, error);
    EXPECT_NE(raw.find(c.framing), std::string::npos) << raw.substr(0, 200);
    // The run is searched for instead of all 10000 bytes, because chunk lines may split the body
    // and the rest may never be sent.
    EXPECT_NE(raw.find(std::string(8192, 'x')), std::string::npos);
    // A final zero chunk would tell an HTTP/1.1 client that the cut body was complete.
    EXPECT_FALSE(raw.ends_with("0\r\n\r\n"));
    EXPECT_EQ(raw.find("more"), std::string::npos);
    // A reset, not an orderly end that a close-delimited body would take for its end.
    EXPECT_EQ(error, ECONNRESET);
    EXPECT_FALSE(laterWrite);
  }
}

TEST_F(ServerTest, FullDescriptorTableIsWaitedOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime checks memory through a pipe of its own; with no descriptor left it
  // takes every object for invalid and aborts.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  StartEcho();
  // Made before the table fills up: connecting needs no new descriptor.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // An array and not a pointer to the literal, because mkstemp writes the chosen name over the X
  // characters.
  char log_path[] = "/tmp/http_accept_log_XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  // Keeps the real stderr reachable while the server's log lines go to the temporary file.
  const int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(log_fd, STDERR_FILENO);

  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // Only the soft limit is lowered, so the old value can be put back later. At 256 the table fills
  // after a few hundred opens at most.
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  // Makes sure that the loop stopped because the table was full, not because the file could not be
  // opened.
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen queue, so this succeeds although the
  // server cannot accept it yet.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The three waits add up to 35 ms, so all three expected messages are written within these 60
  // ms, before descriptors become free again.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // 5 + 10 + 20 ms of retries

  // With descriptors available, the server's next retry accepts the connection that has been
  // waiting in the queue.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const std::string request = "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[4096];
  // The request asked for a close, so recv returning 0 marks the end of the reply.
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  ::close(client);

  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(log_fd);
  std::ifstream in(log_path);
  std::stringstream log;
  log << in.rdbuf();
  ::unlink(log_path);

  EXPECT_NE(reply.find("hello /after"), std::string::npos) << reply;
  const std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port_) +
                             ": accept: Too many open files; retrying in ";
  const std::string text = log.str();
  EXPECT_NE(text.find(prefix + "5ms\n"), std::string::npos) << text;
  EXPECT_NE(text.find(prefix + "10ms\n"), std::string::npos) << text;
  EXPECT_NE(text.find(prefix + "20ms\n"), std::string::npos) << text;
  // Each line carries the logger's time stamp: "YYYY/MM/DD HH:MM:SS ".
  EXPECT_EQ(text.find("http: Accept error"), 20u) << text;
}

TEST_F(ServerTest, DestroyedWhileARequestWaitsForItsBody) {
#if defined(__SANITIZE_ADDRESS__)
  // Destroying a suspended coroutine unwinds it with an exception from inside a stack switch
  // that the sanitizer is not told about; it then reports its own bookkeeping as an error.
  GTEST_SKIP() << "not meaningful under AddressSanitizer";
#endif
  StartEcho();
  Client client(port_);
  // Two of ten body bytes are sent, which leaves the handler suspended in its read. Its entry in
  // Seen() is made before that read, so the loop below knows that it has started.
  client.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  while (Seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Done by hand instead of in TearDown, because the client has to check its socket after the
  // server is destroyed.
  server_->Stop();
  serving_.join();
  server_.reset();  // unwinds the suspended handler
  EXPECT_TRUE(client.ServerClosed());
}

TEST(ServerListen, ErrorsNameTheStepAddressAndReason) {
  // Never serves; listening alone is enough to occupy the port for the attempts below.
  Server first([](ResponseWriter&, Request&) {}, 1);
  auto port = first.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  Server second([](ResponseWriter&, Request&) {}, 1);
  auto again = second.Listen("127.0.0.1", *port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "listen tcp 127.0.0.1:" + std::to_string(*port) + ": bind: Address already in use");

  // Failures come back as text, not as exceptions. The address appears in the message as it was
  // given, so ":99999" keeps its empty host; the number itself is past the largest port, 65535.
  EXPECT_EQ(RunServer("127.0.0.1:" + std::to_string(*port), [](ResponseWriter&, Request&) {}),
            "listen tcp 127.0.0.1:" + std::to_string(*port) + ": bind: Address already in use");
  EXPECT_EQ(RunServer("nocolon", [](ResponseWriter&, Request&) {}),
            "listen tcp nocolon: address nocolon: missing port in address");
  EXPECT_EQ(RunServer(":99999", [](ResponseWriter&, Request&) {}),
            "listen tcp :99999: address :99999: invalid port");
}

TEST(ServerListen, AllAddressesWhenHostIsEmpty) {
  Server server([](ResponseWriter& w, Request&) { w.Write("any"); }, 1);
  auto port = server.Listen("", 0);
  ASSERT_TRUE(port) << port.error();
  std::thread t([&] { server.Serve(); });
  {
    Client client(*port);  // connects to 127.0.0.1
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.ReadReply().body, "any");
  }
  // The thread uses the local server by reference, so it is stopped and joined before the server
  // goes out of scope.
  server.Stop();
  t.join();
}

}  // namespace
}  // namespace platform::http
