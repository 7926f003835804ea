#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// Compact JSON output appended to one string, so that a reply can be written in a single call.
// Strings are escaped HTML-safe: <, > and & become \u003c, \u003e and \u0026, U+2028 and U+2029
// are escaped too, and every byte at which no well-formed UTF-8 sequence begins becomes \ufffd.
namespace platform::json {

// `text` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view text);

// `value` in decimal: no plus sign, no leading zeros, no fraction, no exponent.
void AppendInt(std::string& out, std::int64_t value);

// An object of text members, keys in ascending byte order.
void AppendStringMap(std::string& out,
                     std::span<const std::pair<std::string_view, std::string_view>> members);

}  // namespace platform::json
