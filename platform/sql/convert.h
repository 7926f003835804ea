#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sql {

// Reads a column's text as a base-10 int64 into `out`. On failure returns the inner text of the
// scan error, e.g. `converting TEXT "12x" to int: invalid syntax`; `kind` is the word after
// "converting" ("TEXT "; "" where the engine sends every value as text).
std::optional<std::string> IntFromText(std::string_view text, std::string_view kind,
                                       std::int64_t& out);

}  // namespace platform::sql
