#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sql/values.h"

namespace platform::sql::detail {

// The combined form of an insert of one row of markers (Combining::kValuesRowPerCall): the text
// that inserts one row per call.
class CombinedInsert {
 public:
  // Nullopt when `combined` holds no parenthesized row of markers, or one with another number of
  // markers than `single` has.
  static std::optional<CombinedInsert> Of(std::string_view single, std::string_view combined);

  // Arguments each call takes.
  std::size_t Markers() const { return markers_; }
  // The statement for `calls` calls (at least one): the row of markers once per call.
  std::string Text(std::size_t calls) const;

 private:
  std::string head_, row_, tail_;
  std::size_t markers_ = 0;
};

// A value of a returned row as the engine gave it: an integer, a text, or another kind, which
// equals no argument.
using ReturnedValue = std::variant<std::monostate, std::int64_t, std::string>;

struct ReturnedRow {
  std::int64_t id;
  std::vector<ReturnedValue> values;
};

// For each call (its arguments), the id of a returned row whose values equal them, each row
// given to one call. The engine may return the rows in any order. A call whose values no row
// shows (a column of another type converted them) takes the first row left over; nullopt when
// none is left.
std::vector<std::optional<std::int64_t>> AssignIds(std::span<const std::span<const Arg>> calls,
                                                   std::span<const ReturnedRow> rows);

}  // namespace platform::sql::detail
