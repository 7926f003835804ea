#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/sql/error.h"
#include "platform/sql/values.h"

namespace platform::sql::detail {

// A value of a row a combined insert returned, as the engine gave it: an integer, a text, or
// another kind, which equals no argument.
using ReturnedValue = std::variant<std::monostate, std::int64_t, std::string>;

struct ReturnedRow {
  std::int64_t id;
  std::vector<ReturnedValue> values;
};

// For each call of a combined insert (its arguments), the index of a returned row whose values
// equal them, each row given to one call; the engine may return the rows in any order.
// A call whose values no row shows is one the insert skipped (a conflict), or one whose values a
// column of another type converted. Only when there are as many rows as calls were none skipped:
// then such a call takes the first row left over. With fewer rows, it gets none; if a row is then
// left over, the caller cannot tell which of the calls without a row were stored.
std::vector<std::optional<std::size_t>> AssignRows(std::span<const std::span<const Arg>> calls,
                                                   std::span<const ReturnedRow> rows);

// Whether the calls AssignRows left without a row were skipped, and so may run alone: every one
// of the `rows` returned rows found its call. Otherwise one of them was stored, which one unknown.
bool UnmatchedWereSkipped(std::span<const std::optional<std::size_t>> found, std::size_t rows);
// The error of a call left without a row when UnmatchedWereSkipped is false.
Error UnknownWhetherStored();

}  // namespace platform::sql::detail
