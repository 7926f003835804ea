#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// The decoded value of the first piece of a URL query string whose decoded key is exactly `key`.
// Pieces are separated by "&"; a piece holding ";" or a malformed %-escape is skipped whole;
// "+" decodes to a blank. A piece without "=" has an empty value. nullopt when no piece matches.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace platform::http
