#include "internal/controller/user_controller/user_id.h"

#include <charconv>

#include "platform/http/query.h"

namespace user_controller {

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  // from_chars takes a minus sign but not a plus sign; a plus must still be followed by a digit.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<std::int64_t> UserIDFromQuery(std::string_view rawQuery) {
  const auto text = platform::http::QueryValue(rawQuery, "id");
  if (!text) return std::nullopt;
  return ParseInt64(*text);
}

}  // namespace user_controller
