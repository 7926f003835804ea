/*
 * Pairs the rows a combined insert returned with the calls that supplied their values. A first
 * pass matches by equal values; a second hands out the unmatched rows, but only when there are at
 * least as many rows as calls. The result then tells whether the calls still without a row were
 * skipped or are in doubt.
 */
#include "platform/sql/rows_by_values.h"

namespace platform::sql::detail {
namespace {

bool Equal(std::span<const Arg> args, const std::vector<ReturnedValue>& values) {
  if (args.size() != values.size()) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Kinds must agree as well as values: the integer 5 does not equal the text "5".
    if (const auto* number = std::get_if<std::int64_t>(&args[i])) {
      const auto* got = std::get_if<std::int64_t>(&values[i]);
      if (got == nullptr || *got != *number) return false;
    } else {
      const auto* got = std::get_if<std::string>(&values[i]);
      if (got == nullptr || *got != std::get<std::string_view>(args[i])) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::optional<std::size_t>> AssignRows(std::span<const std::span<const Arg>> calls,
                                                   std::span<const ReturnedRow> rows) {
  const std::size_t n = calls.size();
  std::vector<std::optional<std::size_t>> found(n);
  std::vector<std::size_t> leftover;
  // The rows mostly come in the calls' order: each search starts after the last call matched.
  std::size_t next = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    bool placed = false;
    for (std::size_t k = 0; k < n && !placed; ++k) {
      // Wraps around: with 3 calls and next at 3, the search tries 0, 1, 2. Calls that already
      // have a row are passed over, so two identical calls get a row each.
      const std::size_t i = (next + k) % n;
      if (!found[i] && Equal(calls[i], rows[r].values)) {
        found[i] = r;
        next = i + 1;
        placed = true;
      }
    }
    if (!placed) leftover.push_back(r);
  }
  // Fewer rows than calls: a row left over may be any unmatched call's, or that call was skipped.
  if (rows.size() < n) return found;
  // Calls A, B, C with rows A, X, C: X, row 1, is left over and goes to B.
  std::size_t i = 0;
  for (const std::size_t r : leftover) {
    while (i < n && found[i]) ++i;
    // More rows than calls: the surplus is dropped.
    if (i == n) break;
    found[i] = r;
  }
  return found;
}

bool UnmatchedWereSkipped(std::span<const std::optional<std::size_t>> found, std::size_t rows) {
  std::size_t taken = 0;
  // With 3 calls and 2 rows of which one matched, taken is 1, so the answer is false.
  for (const auto& row : found) taken += row.has_value() ? 1 : 0;
  return taken == rows;
}

Error UnknownWhetherStored() {
  return Error::Usage(
      "sql: the combined insert skipped some calls and converted the values of others; which of "
      "them it stored is unknown");
}

}  // namespace platform::sql::detail
