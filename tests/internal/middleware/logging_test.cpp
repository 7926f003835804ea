#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "internal/middleware/logging/logging.h"
#include "platform/http/recorder.h"

namespace {

using platform::http::Request;
using platform::http::ReplyRecorder;
using platform::http::ResponseWriter;

// Captures what is written to standard output while it lives.
class StdoutCapture {
 public:
  StdoutCapture() : file_(std::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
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
  EXPECT_EQ(seenByHandler, "Started GET /users/\n");
  EXPECT_TRUE(std::regex_match(out.Text(), std::regex("Started GET /users/\nCompleted /users/ in "
                                                      "[0-9.]+(ns|\xC2\xB5s|ms)\n")))
      << out.Text();
  EXPECT_EQ(w.Body(), "body");
}

TEST(LoggingMiddleware, WritesControlBytesEscapedAndEverythingElseAsIs) {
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
    const std::string text = out.Text();
    EXPECT_EQ(text.substr(0, std::string(c.logged).size()), c.logged);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
}

}  // namespace
