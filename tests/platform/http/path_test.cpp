/*
 * Fixes how a request target turns into paths, mostly through tables of input and expected output.
 * ParseTarget splits the target and decodes its path, PathUnescape decodes alone, EscapedPath
 * gives the encoded form, and CleanPath resolves dot segments and repeated slashes. The tests
 * share no state.
 */
#include "platform/http/path.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(CleanPath, Table) {
  // Each ".." drops the segment before it, so /a/b/../../c leaves /c; at the root there is nothing
  // to drop. A trailing slash survives, but a final dot leaves none.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"users", "/users"},
      {"/users", "/users"},
      {"/users/", "/users/"},
      {"//users", "/users"},
      {"///users//7//", "/users/7/"},
      {"/users/.", "/users"},
      {"/users/./", "/users/"},
      {"/users/..", "/"},
      {"/users/../", "/"},
      {"/users/../users", "/users"},
      {"/a/b/../../c", "/c"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../../a", "/a"},
      {"/./.", "/"},
      {"/a/./b/.", "/a/b"},
      {"/%2E%2E/users", "/%2E%2E/users"},  // escaped dots are plain characters
      {"/users/%2e", "/users/%2e"},
      {"/.../a", "/.../a"},
      {"/a..b/c", "/a..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << "input: " << c.in;
}

TEST(PathUnescape, DecodesAndRejectsBadEscapes) {
  EXPECT_EQ(PathUnescape("/users/a%20b"), "/users/a b");
  EXPECT_EQ(PathUnescape("/%75sers%2F7"), "/users/7");
  // A plus sign stays a plus, unlike in form-encoded queries.
  EXPECT_EQ(PathUnescape("/a+b%2b"), "/a+b+");
  // Built by count, because a "\0" literal would compare as an empty string.
  EXPECT_EQ(PathUnescape("%00"), std::string(1, '\0'));
  EXPECT_EQ(PathUnescape("/a%"), std::nullopt);
  EXPECT_EQ(PathUnescape("/a%2"), std::nullopt);
  EXPECT_EQ(PathUnescape("/a%zz"), std::nullopt);
  EXPECT_EQ(PathUnescape("/a%g0"), std::nullopt);
}

TEST(EscapedPath, KeepsValidEncodingReencodesOtherwise) {
  // The first argument is the path as received, the second its decoded form. A valid encoding is
  // kept, so %75 and %2F survive.
  EXPECT_EQ(EscapedPath("/%75sers", "/users"), "/%75sers");
  EXPECT_EQ(EscapedPath("/users%2F7", "/users/7"), "/users%2F7");
  EXPECT_EQ(EscapedPath("/a!$&'()*+,;=:@[]b", "/a!$&'()*+,;=:@[]b"), "/a!$&'()*+,;=:@[]b");
  // Raw bytes that need escaping make the received form unusable, so the decoded path is encoded
  // anew.
  EXPECT_EQ(EscapedPath("/caf\xC3\xA9", "/caf\xC3\xA9"), "/caf%C3%A9");
  EXPECT_EQ(EscapedPath("/a\"b%20c", "/a\"b c"), "/a%22b%20c");
  EXPECT_EQ(EscapedPath("", ""), "");
}

TEST(ParseTarget, Forms) {
  const struct {
    const char* method;
    const char* target;
    const char* raw_path;
    const char* path;
    const char* query;
  } cases[] = {
      {"GET", "/users", "/users", "/users", ""},
      {"GET", "/users/?id=5", "/users/", "/users/", "id=5"},
      {"GET", "/a/b?q", "/a/b", "/a/b", "q"},
      {"GET", "/a?", "/a", "/a", ""},
      {"GET", "/a?x=1?y=%zz", "/a", "/a", "x=1?y=%zz"},  // the query is not decoded
      {"GET", "/users/a%20b", "/users/a%20b", "/users/a b", ""},
      {"GET", "/%75sers", "/%75sers", "/users", ""},
      {"GET", "//users", "//users", "//users", ""},  // a path, not an authority
      {"GET", "http://h/x?q", "/x", "/x", "q"},
      {"GET", "http://h", "", "", ""},
      {"GET", "http://h?q=1", "", "", "q=1"},
      {"GET", "HTTP://h:8081/users/", "/users/", "/users/", ""},
      {"GET", "mailto:x", "", "", ""},
      {"CONNECT", "h:443", "", "", ""},
      {"CONNECT", "/users", "/users", "/users", ""},
      {"OPTIONS", "*", "*", "*", ""},
      {"GET", "*", "*", "*", ""},
  };
  for (const auto& c : cases) {
    auto parts = ParseTarget(c.method, c.target);
    // Must be an ASSERT, as the lines below dereference the result.
    ASSERT_TRUE(parts) << c.target;
    EXPECT_EQ(parts->RawPath, c.raw_path) << c.target;
    EXPECT_EQ(parts->Path, c.path) << c.target;
    EXPECT_EQ(parts->RawQuery, c.query) << c.target;
  }
}

TEST(ParseTarget, Rejects) {
  // Refused are a target with neither slash nor scheme, broken escapes in either form, and a
  // scheme that is empty or starts with a digit.
  for (const char* target : {"users", "/a%zz", "/a%2", "http://h/%", ":foo", "1http://h/"})
    EXPECT_FALSE(ParseTarget("GET", target)) << target;
}

}  // namespace
}  // namespace platform::http
