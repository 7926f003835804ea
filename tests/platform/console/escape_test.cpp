/*
 * Checks that control bytes are written as percent or backslash hex, and that the result is added
 * behind what the string already holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/console/console.h"

using platform::console::AppendEscaped;
using platform::console::ControlEscape;
using namespace std::string_view_literals;

TEST(AppendEscaped, ControlBytesInEitherFormAndEveryOtherByteAsIs) {
  // The sv suffix keeps the length, so "\x00"sv is one byte and not an empty text. Hex digits are
  // upper case in the percent form, 0x1b giving %1B, and lower case in the other.
  const struct {
    std::string_view text;
    const char* percent;
    const char* backslash;
  } cases[] = {
      {""sv, "", ""},
      {"\x00"sv, "%00", "\\x00"},
      {"\x1f"sv, "%1F", "\\x1f"},
      {"\x7f"sv, "%7F", "\\x7f"},
      {"a\r\nb\tc\x1b[0m"sv, "a%0D%0Ab%09c%1B[0m", "a\\x0d\\x0ab\\x09c\\x1b[0m"},
      // Printable bytes, the escapes' own characters and bytes from 0x80 up stay as they are.
      {" %\\\"~"sv, " %\\\"~", " %\\\"~"},
      {"\x80\xC3\xA9\xFF"sv, "\x80\xC3\xA9\xFF", "\x80\xC3\xA9\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::string percent = "kept:", backslash = "kept:";
    AppendEscaped(percent, c.text, ControlEscape::kPercentHex);
    AppendEscaped(backslash, c.text, ControlEscape::kBackslashHex);
    EXPECT_EQ(percent, std::string("kept:") + c.percent);
    EXPECT_EQ(backslash, std::string("kept:") + c.backslash);
  }
}
