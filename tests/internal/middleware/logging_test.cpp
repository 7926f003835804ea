/*
 * Checks what the logging middleware prints around a handler and, above all, when. Standard output
 * is redirected to a temporary file that the tests read back. The first two tests call the
 * middleware directly and flush the held lines themselves; the last runs a real server, where
 * waiting or sending has to push the lines out. That test steers its handler from outside, through
 * a stored resume function and a flag.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "internal/middleware/logging/logging.h"
#include "platform/console/console.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/task/suspend.h"
#include "tests/platform/http/test_client.h"

namespace {

using http_test::Client;
namespace task = platform::task;
using platform::http::Request;
using platform::http::ReplyRecorder;
using platform::http::ResponseWriter;

// Captures what is written to standard output while it lives.
class StdoutCapture {
 public:
  // Works on the descriptor, so it catches writes that bypass stdio too. The duplicate keeps the
  // real output open for the destructor to put back.
  StdoutCapture() : file_(std::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  // The file and descriptor 1 share one offset, so rewinding moves the place of the next write
  // too. Reading through to the end puts it back, and later output is appended.
  std::string Text() {
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

// The query is set although no expected line shows it: only the path is logged.
Request MakeRequest(std::string method, std::string path) {
  Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.RawQuery = "id=5";
  return r;
}

TEST(LoggingMiddleware, PassesTheSameObjectsAndLogsAroundTheHandler) {
  ReplyRecorder w;
  Request r = MakeRequest("GET", "/users/");
  StdoutCapture out;
  std::string seenByHandler;
  const auto handler = logging::LoggingMiddleware([&](ResponseWriter& hw, Request& hr) {
    EXPECT_EQ(&hw, &w);
    EXPECT_EQ(&hr, &r);
    seenByHandler = out.Text();
    hw.Write("body");
  });
  handler(w, r);
  // A handler that neither parks nor sends: its lines wait for whoever sends the reply.
  EXPECT_EQ(seenByHandler, "");
  EXPECT_EQ(out.Text(), "");
  // Stands in for the server, which would otherwise let the held lines out when it sends the
  // reply.
  platform::console::FlushHeld();
  EXPECT_TRUE(std::regex_match(out.Text(), std::regex("Started GET /users/\nCompleted /users/ in "
                                                      "[0-9.]+(ns|\xC2\xB5s|ms)\n")))
      << out.Text();
  EXPECT_EQ(w.Body(), "body");
}

TEST(LoggingMiddleware, WritesControlBytesEscapedAndEverythingElseAsIs) {
  // Holds a line break that would fake a log line, and a zero byte. The length is therefore passed
  // as sizeof less the terminator; a plain C string would end at the zero.
  static constexpr char kForged[] = "/x\nCompleted /y in 1s\x7f\x00\xC3\xA9";
  const struct {
    const char* method;
    std::string path;
    const char* logged;
  } cases[] = {
      {"get", "/users/a b", "Started get /users/a b\nCompleted /users/a b in "},
      {"GET", "*", "Started GET *\nCompleted * in "},
      {"GET", "", "Started GET \nCompleted  in "},
      {"G\rT", std::string(kForged, sizeof kForged - 1),
       "Started G%0DT /x%0ACompleted /y in 1s%7F%00\xC3\xA9\nCompleted /x%0ACompleted /y in "
       "1s%7F%00\xC3\xA9 in "},
  };
  for (const auto& c : cases) {
    ReplyRecorder w;
    Request r = MakeRequest(c.method, c.path);
    StdoutCapture out;
    logging::LoggingMiddleware([](ResponseWriter&, Request&) {})(w, r);
    platform::console::FlushHeld();
    const std::string text = out.Text();
    // Only the start is compared, since the duration that follows varies.
    EXPECT_EQ(text.substr(0, std::string(c.logged).size()), c.logged);
    // Two line breaks mean two log lines: the one inside the path did not start a third.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
}

// A handler that parks, or sends part of its reply, while it runs: its arrival line goes out while
// it waits, or before the first bytes of its reply, and its completion line before its reply.
TEST(LoggingMiddleware, ArrivalLineIsOutBeforeTheHandlerWaitsOrSends) {
  StdoutCapture out;
  // Guards `parked`, which the handler's side stores and the test thread takes.
  std::mutex mu;
  task::Resume parked;
  std::atomic<bool> release = false;
  platform::http::Server server(logging::LoggingMiddleware([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/park") {
      task::Suspend([&](task::Resume resume) {
        std::lock_guard lock(mu);
        parked = std::move(resume);
      });
    } else {
      w.Write(std::string(64 * 1024, 'x'));  // more than a reply holds back: it is on its way
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    w.Write("done");
  }), 2);
  const auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error();
  std::thread serving([&] { server.Serve(); });

  {
    Client client(*port);
    client.Send("GET /park HTTP/1.1\r\nHost: x\r\n\r\n");
    // Polls until the handler has handed over its resume function; the lock is released between
    // rounds so that it can be stored.
    for (;;) {
      std::lock_guard lock(mu);
      if (parked) break;
    }
    // Out as soon as the server's loop is done with the work at hand: wait for it, within reason.
    for (int i = 0; i < 10000 && out.Text().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(out.Text(), "Started GET /park\n");
    {
      std::lock_guard lock(mu);
      // Takes the function out and leaves null behind, so it is called just once.
      std::exchange(parked, nullptr)();
    }
    EXPECT_EQ(client.ReadReply().body, "done");
    const std::string text = out.Text();
    EXPECT_TRUE(text.starts_with("Started GET /park\nCompleted /park in ")) << text;
  }
  {
    // Marks the end of the first exchange's output, so the checks below see only this request's
    // lines.
    const std::size_t before = out.Text().size();
    Client client(*port);
    client.Send("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The status line arrives while the handler still spins on `release`, which proves the reply
    // began before the handler ended.
    EXPECT_EQ(client.ReadExactly(12), "HTTP/1.1 200");
    EXPECT_EQ(out.Text().substr(before), "Started GET /stream\n");
    // Must precede ReadToClose: the reply cannot end until the handler leaves its loop.
    release = true;
    EXPECT_TRUE(client.ReadToClose().ends_with("4\r\ndone\r\n0\r\n\r\n"));
    EXPECT_TRUE(out.Text().substr(before).starts_with("Started GET /stream\nCompleted /stream in "));
  }
  // Ends Serve, without which the join would wait forever.
  server.Stop();
  serving.join();
}

}  // namespace
