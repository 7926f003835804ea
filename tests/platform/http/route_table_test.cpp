/*
 * Feeds requests to a route table and checks which handler ran, which status came back and which
 * redirect or error reply was written. The fixture registers two handlers that leave a trace in
 * its fields; Serve parses a target, dispatches it into a fresh recorder and returns both the
 * trace and the reply. Handlers run inside Dispatch on the calling thread, so the fields need no
 * lock. The plain tests at the end build their own tables to check how overlapping patterns are
 * ranked and which patterns are refused.
 */
#include "platform/http/route_table.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http/path.h"
#include "platform/http/recorder.h"

namespace platform::http {
namespace {

// What the table did with one request.
struct Outcome {
  std::string route;  // the pattern whose handler ran, or ""
  ReplyRecorder w;
};

class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() {
    for (const char* pattern : {"/users", "/users/"}) {
      std::string p = pattern;
      // The closure copies p because the loop variable is gone long before a request arrives. It
      // writes into the fixture through this, so table_ must not be used after the fixture ends.
      table_.Handle(p, [this, p](ResponseWriter& w, Request& r) {
        route_ = p;
        seen_path_ = r.Path;
        w.Write("ok");
      });
    }
  }

  // Builds the request as the server would from a request line.
  Outcome Serve(std::string method, std::string target, int minor = 1) {
    Request r;
    r.Method = std::move(method);
    r.Target = target;
    r.ProtoMinor = minor;
    // The parser gets the method too, since CONNECT targets such as "example.com:443" are not
    // paths. If parsing fails the test is marked failed, but the request is still dispatched with
    // empty paths.
    auto parts = ParseTarget(r.Method, target);
    EXPECT_TRUE(parts) << target;
    if (parts) {
      r.RawPath = parts->RawPath;
      r.Path = parts->Path;
      r.RawQuery = parts->RawQuery;
    }
    // Without this, a request that reaches no handler would report the route of the request before
    // it.
    route_.clear();
    Outcome out;
    table_.Dispatch(out.w, r);
    out.route = route_;
    return out;
  }

  RouteTable table_;
  std::string route_;
  std::string seen_path_;
};

TEST_F(RouteTableTest, RoutesRedirectsAndNotFound) {
  const struct {
    const char* method;
    const char* target;
    const char* route;     // "" when no handler runs
    int status;
    const char* location;  // for 301
  } cases[] = {
      {"GET", "/users", "/users", 200, nullptr},
      {"POST", "/users?x=1", "/users", 200, nullptr},
      {"GET", "/users/", "/users/", 200, nullptr},
      {"GET", "/users/?id=5", "/users/", 200, nullptr},
      {"GET", "/users/abc/def?id=2", "/users/", 200, nullptr},
      {"GET", "/%75sers", "/users", 200, nullptr},
      {"GET", "/users/%2E%2E", "/users/", 200, nullptr},
      {"GET", "/users%2F7", "", 404, nullptr},
      {"GET", "/Users", "", 404, nullptr},
      {"GET", "/userss", "", 404, nullptr},
      {"GET", "/users.json", "", 404, nullptr},
      {"GET", "/", "", 404, nullptr},
      {"GET", "http://other.example/users", "/users", 200, nullptr},
      {"GET", "http://h", "", 301, "/"},
      {"GET", "//users", "", 301, "/users"},
      {"GET", "/users/../users?id=3", "", 301, "/users?id=3"},
      {"GET", "/users/./", "", 301, "/users/"},
      {"GET", "/users/.", "", 301, "/users"},
      {"GET", "/nope/../users//x?a=1&b=<2>", "", 301, "/users/x?a=1&b=<2>"},
      {"GET", "//nope", "", 301, "/nope"},  // redirected whether or not it would match
      {"GET", "/a%2F..//b", "", 301, "/a%2F../b"},
      {"DELETE", "//users/", "", 301, "/users/"},
      {"CONNECT", "/users", "/users", 200, nullptr},
      {"CONNECT", "//users", "", 404, nullptr},  // never cleaned
      {"CONNECT", "example.com:443", "", 404, nullptr},
  };
  // Expected locations keep the query as sent and clean only the path:
  // "/nope/../users//x?a=1&b=<2>" drops "nope/..", folds the double slash and gives
  // "/users/x?a=1&b=<2>". An encoded slash does not separate segments, so "/a%2F..//b" loses just
  // its doubled slash.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Outcome out = Serve(c.method, c.target);
    EXPECT_EQ(out.route, c.route);
    EXPECT_EQ(out.w.Status(), c.status);
    if (c.status == 404) {
      EXPECT_EQ(out.w.Body(), "404 page not found\n");
      EXPECT_EQ(*out.w.ReplyHeader().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(*out.w.ReplyHeader().Get("X-Content-Type-Options"), "nosniff");
    }
    if (c.location != nullptr) {
      const std::string* loc = out.w.ReplyHeader().Get("Location");
      // ASSERT rather than EXPECT, because the next line dereferences the pointer.
      ASSERT_NE(loc, nullptr);
      EXPECT_EQ(*loc, c.location);
    }
  }
}

TEST_F(RouteTableTest, HandlerSeesTheRequestPathUnchanged) {
  Serve("GET", "/%75sers/a%20b");
  EXPECT_EQ(seen_path_, "/users/a b");
}

TEST_F(RouteTableTest, RedirectBodyDependsOnMethod) {
  // The query holds both quote kinds, an ampersand and angle brackets. The Location field must
  // carry them raw, while the HTML body must carry them escaped, for instance & as &amp; and ' as
  // &#39;.
  Outcome get = Serve("GET", "//users?a=1&b='\"<x>\"'");
  EXPECT_EQ(get.w.Status(), 301);
  EXPECT_EQ(*get.w.ReplyHeader().Get("Location"), "/users?a=1&b='\"<x>\"'");
  EXPECT_EQ(*get.w.ReplyHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.w.Body(),
            "<a href=\"/users?a=1&amp;b=&#39;&#34;&lt;x&gt;&#34;&#39;\">Moved Permanently</a>.\n\n");

  Outcome head = Serve("HEAD", "//users");
  EXPECT_EQ(head.w.Status(), 301);
  EXPECT_EQ(*head.w.ReplyHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.w.Body(), "");

  Outcome post = Serve("POST", "//users");
  EXPECT_EQ(post.w.Status(), 301);
  EXPECT_EQ(*post.w.ReplyHeader().Get("Location"), "/users");
  EXPECT_FALSE(post.w.ReplyHeader().Has("Content-Type"));
  EXPECT_EQ(post.w.Body(), "");
}

TEST_F(RouteTableTest, StarTarget) {
  Outcome http11 = Serve("GET", "*");
  EXPECT_EQ(http11.route, "");
  EXPECT_EQ(http11.w.Status(), 400);
  EXPECT_EQ(http11.w.Body(), "");
  EXPECT_EQ(*http11.w.ReplyHeader().Get("Connection"), "close");

  Outcome http10 = Serve("DELETE", "*", 0);
  EXPECT_EQ(http10.w.Status(), 400);
  EXPECT_FALSE(http10.w.ReplyHeader().Has("Connection"));
}

TEST(RouteTable, MostSpecificPatternWins) {
  RouteTable table;
  std::string hit;
  // Makes a handler that stores its name in hit. The name is copied into the closure, but hit is
  // held by reference and has to outlive each Dispatch.
  auto mark = [&hit](std::string name) {
    return [&hit, name](ResponseWriter&, Request&) { hit = name; };
  };
  table.Handle("/", mark("root"));
  table.Handle("/a/", mark("a-tree"));
  table.Handle("/a/b/", mark("ab-tree"));
  table.Handle("/a/b/c", mark("abc"));
  // A pattern ending in a slash covers everything below it, others match only themselves. So "/a"
  // falls to "/" and is not redirected to "/a/", and "/a/b/c/" falls to "/a/b/" although "/a/b/c"
  // is registered.
  for (auto [path, want] : {std::pair{"/x", "root"}, {"/", "root"}, {"/a", "root"},
                            {"/a/", "a-tree"}, {"/a/x", "a-tree"}, {"/a/b/", "ab-tree"},
                            {"/a/b/c", "abc"}, {"/a/b/c/", "ab-tree"}}) {
    Request r;
    r.Method = "GET";
    r.Target = r.RawPath = r.Path = path;
    ReplyRecorder w;
    hit.clear();
    table.Dispatch(w, r);
    EXPECT_EQ(hit, want) << path;
  }
}

TEST(RouteTable, RejectsBadAndDuplicatePatterns) {
  RouteTable table;
  table.Handle("/users", [](ResponseWriter&, Request&) {});
  // The first "/users" must already be in the table for this to throw; the two patterns after it
  // fail for lacking a leading slash.
  EXPECT_THROW(table.Handle("/users", [](ResponseWriter&, Request&) {}), std::invalid_argument);
  EXPECT_THROW(table.Handle("users", [](ResponseWriter&, Request&) {}), std::invalid_argument);
  EXPECT_THROW(table.Handle("", [](ResponseWriter&, Request&) {}), std::invalid_argument);
}

TEST(RouteTable, EmptyTableAnswers404AndAsHandlerDelegates) {
  Request r;
  r.Method = "GET";
  r.Target = r.RawPath = r.Path = "/users";
  ReplyRecorder w;
  Routes().AsHandler()(w, r);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
}

}  // namespace
}  // namespace platform::http
