/*
 * Splits an insert's text around its parenthesized row of markers, then rebuilds it with that row
 * repeated once per call. Text that does not fit this shape gives nullopt.
 */
#include "platform/sql/sqlite/sqlite_combined_insert.h"

#include <algorithm>

namespace platform::sql::detail {

std::optional<CombinedInsert> CombinedInsert::Of(std::string_view single,
                                                 std::string_view combined) {
  const std::size_t marker = combined.find('?');
  if (marker == std::string_view::npos) return std::nullopt;
  // The parentheses nearest the first marker bound the row: "VALUES (?, ?) RETURNING id" splits
  // into "VALUES ", "(?, ?)" and " RETURNING id".
  const std::size_t open = combined.rfind('(', marker);
  const std::size_t close = combined.find(')', marker);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  const std::string_view row = combined.substr(open, close + 1 - open);
  const std::string_view inside = row.substr(1, row.size() - 2);
  // Refuses a row with anything but markers, such as "(?, 1)" or "(?, lower(?))".
  if (inside.find_first_not_of("?, ") != std::string_view::npos) return std::nullopt;
  const auto markers = static_cast<std::size_t>(std::ranges::count(inside, '?'));
  // Counts markers in the whole single text, so one outside its row makes the numbers differ.
  if (markers != static_cast<std::size_t>(std::ranges::count(single, '?'))) return std::nullopt;
  CombinedInsert form;
  form.head_ = combined.substr(0, open);
  form.row_ = row;
  form.tail_ = combined.substr(close + 1);
  form.markers_ = markers;
  return form;
}

std::string CombinedInsert::Text(std::size_t calls) const {
  std::string text;
  // The 2 is for the ", " between rows, counted once more than needed.
  text.reserve(head_.size() + calls * (row_.size() + 2) + tail_.size());
  text += head_;
  for (std::size_t i = 0; i < calls; ++i) {
    if (i != 0) text += ", ";
    text += row_;
  }
  text += tail_;
  return text;
}

}  // namespace platform::sql::detail
