/*
 * Parses a column's text strictly as a decimal integer, leaving the output untouched on failure
 * and building the error text only then.
 */
#include "platform/sql/convert.h"

#include <charconv>
#include <system_error>

#include "platform/sql/error.h"

namespace platform::sql {

std::optional<std::string> IntFromText(std::string_view text, std::string_view kind,
                                       std::int64_t& out) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12x" parses as 12 but stops at x, so it is refused.
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
    out = value;
    return std::nullopt;
  }
  std::string inner = "converting ";
  inner.append(kind);
  AppendQuoted(inner, text);
  inner.append(ec == std::errc::result_out_of_range ? " to int: value out of range"
                                                    : " to int: invalid syntax");
  return inner;
}

}  // namespace platform::sql
