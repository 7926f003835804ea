#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace user_controller {

// A base-10 signed 64-bit integer: one optional sign, ASCII digits only, leading zeros allowed.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// The user id named by the first "id" parameter of a raw query string; nullopt when it is
// missing or not an integer.
std::optional<std::int64_t> UserIDFromQuery(std::string_view rawQuery);

}  // namespace user_controller
