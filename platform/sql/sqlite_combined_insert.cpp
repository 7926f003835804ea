/*
 * Turns an insert of one row into a statement for many calls, and matches the rows it returns to
 * those calls. Of cuts the combined text around its row of markers, and Text repeats that row once
 * per call. AssignIds then compares returned values with each call's arguments, since row order
 * alone does not tell whose row it is.
 */
#include "platform/sql/sqlite_combined_insert.h"

#include <algorithm>

namespace platform::sql::detail {

std::optional<CombinedInsert> CombinedInsert::Of(std::string_view single,
                                                 std::string_view combined) {
  const std::size_t marker = combined.find('?');
  if (marker == std::string_view::npos) return std::nullopt;
  // The nearest parentheses around the first marker: "VALUES (?, ?) RETURNING id" splits into
  // "VALUES ", "(?, ?)" and " RETURNING id".
  const std::size_t open = combined.rfind('(', marker);
  const std::size_t close = combined.find(')', marker);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  const std::string_view row = combined.substr(open, close + 1 - open);
  const std::string_view inside = row.substr(1, row.size() - 2);
  // Only bare markers may repeat: "(?, lower(?))" is cut at its first closing parenthesis, and the
  // letters left inside refuse it.
  if (inside.find_first_not_of("?, ") != std::string_view::npos) return std::nullopt;
  const auto markers = static_cast<std::size_t>(std::ranges::count(inside, '?'));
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
  text.reserve(head_.size() + calls * (row_.size() + 2) + tail_.size());
  text += head_;
  for (std::size_t i = 0; i < calls; ++i) {
    if (i != 0) text += ", ";
    text += row_;
  }
  text += tail_;
  return text;
}

namespace {

bool Equal(std::span<const Arg> args, const std::vector<ReturnedValue>& values) {
  if (args.size() != values.size()) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (const auto* number = std::get_if<std::int64_t>(&args[i])) {
      const auto* got = std::get_if<std::int64_t>(&values[i]);
      // Kinds must agree too: the text "7" stored as the integer 7 does not match, and its row is
      // left over.
      if (got == nullptr || *got != *number) return false;
    } else {
      const auto* got = std::get_if<std::string>(&values[i]);
      if (got == nullptr || *got != std::get<std::string_view>(args[i])) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::optional<std::int64_t>> AssignIds(std::span<const std::span<const Arg>> calls,
                                                   std::span<const ReturnedRow> rows) {
  const std::size_t n = calls.size();
  std::vector<std::optional<std::int64_t>> ids(n);
  std::vector<std::size_t> leftover;
  // The rows mostly come in the calls' order: each search starts after the last call matched.
  std::size_t next = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    bool placed = false;
    for (std::size_t k = 0; k < n && !placed; ++k) {
      // Wraps round: with three calls and the last just matched, next is 3 and the search resumes
      // at 0.
      const std::size_t i = (next + k) % n;
      // A call takes one row at most, so calls with equal arguments get different rows.
      if (!ids[i] && Equal(calls[i], rows[r].values)) {
        ids[i] = rows[r].id;
        next = i + 1;
        placed = true;
      }
    }
    if (!placed) leftover.push_back(r);
  }
  std::size_t i = 0;
  for (const std::size_t r : leftover) {
    while (i < n && ids[i]) ++i;
    // Every call has an id; further rows are dropped.
    if (i == n) break;
    ids[i] = rows[r].id;
  }
  return ids;
}

}  // namespace platform::sql::detail
