// Method dispatch of the two user routes.
#include <gtest/gtest.h>

#include "internal/routes/user_routes.h"
#include "platform/http/recorder.h"
#include "platform/io/reader.h"

namespace {

using platform::http::Request;
using platform::http::ReplyRecorder;

// A controller over no service: any handler that is reached fails loudly, so the dispatch
// table is checked by which requests get 405 without touching anything else.
TEST(Dispatch, UnknownMethodsGet405WithoutAllowAndWithoutReadingTheBody) {
  user_controller::UserController controller;
  platform::http::RouteTable table;
  routes::RegisterUserRoutes(table, controller);
  const struct {
    const char* method;
    const char* target;
  } cases[] = {
      {"HEAD", "/users"},   {"get", "/users"},     {"Get", "/users/"},  {"PUT", "/users"},
      {"DELETE", "/users"}, {"POST", "/users/"},   {"PATCH", "/users/?id=1"},
      {"OPTIONS", "/users"}, {"CONNECT", "/users"}, {"POST", "/users/x?id=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    platform::io::StringReader body("{}");
    Request r;
    r.Method = c.method;
    r.Target = c.target;
    const std::string_view target = c.target;
    r.RawPath = r.Path = std::string(target.substr(0, target.find('?')));
    r.RawQuery = target.find('?') == std::string_view::npos ? "" : std::string(target.substr(target.find('?') + 1));
    r.Body = &body;
    ReplyRecorder w;
    table.Dispatch(w, r);
    EXPECT_EQ(w.Status(), 405);
    EXPECT_EQ(w.Body(), "Method Not Allowed\n");
    EXPECT_EQ(w.ReplyHeader().Get("Allow"), nullptr);
    char rest[8];
    EXPECT_EQ(body.Read(rest, sizeof rest).value(), 2u);  // the body was left unread
  }
}

}  // namespace
