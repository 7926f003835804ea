/*
 * Checks the JSON form of a user in both directions: the exact bytes written for one record and
 * for lists, what decoding accepts, the error texts it gives, and that a written record reads back
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/model/user_json.h"
#include "platform/io/reader.h"

namespace {

using model::User;

std::string Json(const User& u) {
  std::string out;
  model::AppendJSON(out, u);
  return out;
}

TEST(UserJson, WritesAllThreeMembersInOrder) {
  EXPECT_EQ(Json(User{}), R"({"id":0,"name":"","email":""})");
  EXPECT_EQ(Json(User{std::numeric_limits<std::int64_t>::min(), "<Tom & Jerry>", "a/b\xFF@x\x7F"}),
            "{\"id\":-9223372036854775808,\"name\":\"\\u003cTom \\u0026 Jerry\\u003e\","
            "\"email\":\"a/b\\ufffd@x\x7F\"}");
}

TEST(UserJson, WritesListsAndNullForNone) {
  std::string out;
  model::AppendJSON(out, std::vector<User>{});
  EXPECT_EQ(out, "null");

  out.clear();
  const std::vector<User> users = {{1, "a", "a@x"}, {2, "b\tc", "b@x"}};
  model::AppendJSON(out, users);
  EXPECT_EQ(out, R"([{"id":1,"name":"a","email":"a@x"},{"id":2,"name":"b\tc","email":"b@x"}])");
}

TEST(UserJson, Decodes) {
  // Member names match in any case, unknown members are skipped, and what follows the object is
  // not looked at.
  platform::io::StringReader body(R"({"Id":7,"NAME":"Ann","email":"ann@x","extra":[1]} tail)");
  User u;
  ASSERT_TRUE(model::DecodeUser(body, u).has_value());
  EXPECT_EQ(u.ID, 7);
  EXPECT_EQ(u.Name, "Ann");
  EXPECT_EQ(u.Email, "ann@x");
}

TEST(UserJson, FailureTextsNameTheRecord) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "EOF"},
      {R"({"name":"x")", "unexpected EOF"},
      {R"({"id":"1"})", "json: cannot read string into field User.id of type int64"},
      {R"({"EMAIL":2})", "json: cannot read number into field User.email of type string"},
      {R"([{"id":1}])", "json: cannot read array into value of type User"},
  };
  // Error texts use the record's own spelling of a member: "EMAIL" in the input is reported as
  // User.email.
  for (const auto& c : cases) {
    platform::io::StringReader body(c.body);
    User u;
    const auto result = model::DecodeUser(body, u);
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(UserJson, RoundTrips) {
  // The explicit length 10 keeps the zero byte and what follows it (3 + 1 + 4 + 2 bytes). The last
  // email is a genuine U+FFFD, which must survive like any other character.
  const User users[] = {
      {42, "Zo\xC3\xAB \"Q\" <q@x> \\ \xE2\x80\xA8\xF0\x9F\x98\x80", "z@example.com"},
      {-1, std::string("nul\0byte\x01\x1f", 10), ""},
      {std::numeric_limits<std::int64_t>::max(), "", "\xEF\xBF\xBD"},
  };
  for (const User& u : users) {
    const std::string text = Json(u);
    platform::io::StringReader body(text);
    User back;
    ASSERT_TRUE(model::DecodeUser(body, back).has_value()) << text;
    EXPECT_EQ(back.ID, u.ID);
    EXPECT_EQ(back.Name, u.Name);
    EXPECT_EQ(back.Email, u.Email);
  }
}

}  // namespace
