/*
 * Checks the text that the JSON append functions produce for strings, integers and string maps.
 * Each function adds to the end of a string the caller owns, so the tests start from an empty or
 * cleared string unless appending itself is the point.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/writer.h"

namespace json = platform::json;
using namespace std::string_view_literals;

namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

TEST(JsonWriter, StringEscaping) {
  const struct {
    // A view, so that input may contain zero bytes. The row starting with \x00 needs its sv
    // suffix: built from a plain literal, the view would end at that first zero and be empty.
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x00\x01\x0b\x1b\x1f"sv, R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"/\x7f ~", "\"/\x7f ~\""},
      // Well-formed UTF-8 goes out as it is, U+FFFD included, but U+2028 and U+2029 do not.
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF",
       "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xA7", "\"a\\u2028b\\u2029c\xE2\x80\xA7\""},
      // One \ufffd for each byte at which no well-formed sequence begins.
      {"\xFF", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},                            // stray continuation byte
      {"\xC3", R"("\ufffd")"},                                // truncated at the end
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},                    // truncated before ASCII
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong, four bytes
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xF5\xBF", R"("\ufffd\ufffd")"},
      {"<\xFF\xC3\xA9>", "\"\\u003c\\ufffd\xC3\xA9\\u003e\""},
  };
  // Malformed input is judged byte by byte. In E0 80 AF, 80 cannot follow E0, so E0 is replaced
  // alone, and then 80 and AF each fail as a start: three replacements.
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << testing::PrintToString(c.in);
}

// Neither call may clear the string or put a separator between the values.
TEST(JsonWriter, AppendsToWhatIsThere) {
  std::string out = "x";
  json::AppendString(out, "<");
  json::AppendInt(out, -7);
  EXPECT_EQ(out, R"(x"\u003c"-7)");
}

TEST(JsonWriter, Integers) {
  const struct {
    std::int64_t in;
    std::string_view out;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {1000, "1000"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendInt(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, StringMapKeysInByteOrder) {
  using Member = std::pair<std::string_view, std::string_view>;
  const Member message[] = {{"message", "User deleted successfully"}};
  std::string out;
  json::AppendStringMap(out, message);
  out += '\n';
  EXPECT_EQ(out, "{\"message\":\"User deleted successfully\"}\n");
  // The braces, quotes and colon add 7 bytes to the 7 of the key and the 25 of the text, and the
  // newline makes 40.
  EXPECT_EQ(out.size(), 40u);

  // Given out of order on purpose. Bytes compare as unsigned: Z (5A), a (61), b (62), then C3. As
  // signed values, C3 would be negative and come before Z. The empty key sorts first.
  const Member mixed[] = {{"b", "1"}, {"\xC3\xA9", "2"}, {"a", "<"}, {"Z", "4"}, {"", ""}};
  out.clear();
  json::AppendStringMap(out, mixed);
  EXPECT_EQ(out, "{\"\":\"\",\"Z\":\"4\",\"a\":\"\\u003c\",\"b\":\"1\",\"\xC3\xA9\":\"2\"}");

  out.clear();
  json::AppendStringMap(out, {});
  EXPECT_EQ(out, "{}");
}

}  // namespace
