#pragma once

#include <string_view>

namespace platform::http::detail {

// Equal but for ASCII letter case.
bool IEquals(std::string_view a, std::string_view b);

// `s` without leading and trailing blanks and tabs.
std::string_view Trim(std::string_view s);

// Whether the comma-separated list `value` holds `token` (letter case ignored).
bool HasToken(std::string_view value, std::string_view token);

// Whether `s` is a valid header field name: one or more token characters.
bool IsFieldName(std::string_view s);

}  // namespace platform::http::detail
