/*
 * Checks the two halves of running several waiting inserts as one statement. The first tests build
 * a combined form from a single insert and its multi-row counterpart, then ask it for the text
 * covering a given number of calls. The table-driven test at the end covers the way back: it hands
 * the calls' arguments and the returned rows to AssignRows and checks which row id each call
 * receives. No database is opened; returned rows are written by hand.
 */
#include "platform/sql/sqlite/sqlite_combined_insert.h"
#include "platform/sql/rows_by_values.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace platform::sql::detail {
namespace {

constexpr std::string_view kSingle = "INSERT INTO t (s, u) VALUES (?, ?)";

TEST(CombinedInsert, RepeatsItsRowOfMarkersOncePerCall) {
  // The two texts space their markers differently, "(?, ?)" against "(?,?)", and the form is still
  // accepted: the marker count has to agree, not the spacing.
  const auto form =
      CombinedInsert::Of(kSingle, "INSERT INTO t (s, u) VALUES (?,?) RETURNING rowid, s, u");
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->Markers(), 2u);
  EXPECT_EQ(form->Text(1), "INSERT INTO t (s, u) VALUES (?,?) RETURNING rowid, s, u");
  // Each added row repeats the combined text's own "(?,?)", joined by ", ", so three calls carry 3
  // * 2 = 6 markers.
  EXPECT_EQ(form->Text(3),
            "INSERT INTO t (s, u) VALUES (?,?), (?,?), (?,?) RETURNING rowid, s, u");
  // The rows go before the clauses that follow them.
  const auto skipping = CombinedInsert::Of(
      kSingle, "INSERT INTO t (s, u) VALUES (?, ?) ON CONFLICT DO NOTHING RETURNING rowid, s, u");
  ASSERT_TRUE(skipping.has_value());
  EXPECT_EQ(skipping->Text(2),
            "INSERT INTO t (s, u) VALUES (?, ?), (?, ?) ON CONFLICT DO NOTHING RETURNING rowid, s, u");
}

TEST(CombinedInsert, RefusesAFormWithoutAMatchingRowOfMarkers) {
  for (const std::string_view combined : {
           "INSERT INTO t (s, u) VALUES ('a', 'b') RETURNING rowid, s, u",  // no markers
           "INSERT INTO t (s, u) VALUES (?) RETURNING rowid, s",            // fewer markers
           "INSERT INTO t (s, u) VALUES (?, lower(?)) RETURNING rowid, s",  // not only markers
           "INSERT INTO t (s, u) VALUES ?, ? RETURNING rowid, s, u",        // no parentheses
       }) {
    EXPECT_FALSE(CombinedInsert::Of(kSingle, combined).has_value()) << combined;
  }
}

// Calls (s, u) and the rows the engine returned for them, as (id, s, u).
struct Case {
  const char* name;
  // Views onto string literals, so they stay valid for the whole run; a text with a zero byte
  // needs its length given explicitly.
  std::vector<std::array<std::string_view, 2>> calls;
  std::vector<ReturnedRow> rows;
  // One entry per call, in call order; nullopt where the call must get no row.
  std::vector<std::optional<std::int64_t>> want;
};

ReturnedRow Row(std::int64_t id, std::string s, std::string u) {
  // Both values are texts here; cases with a converted value build ReturnedRow directly to hold an
  // integer.
  return ReturnedRow{id, {std::move(s), std::move(u)}};
}

TEST(CombinedInsert, EachCallGetsTheIdOfTheRowWithItsValues) {
  const std::vector<Case> cases{
      {"in order", {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {Row(7, "a", "1"), Row(8, "b", "2"), Row(9, "c", "3")}, {7, 8, 9}},
      {"any order", {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {Row(9, "c", "3"), Row(7, "a", "1"), Row(8, "b", "2")}, {7, 8, 9}},
      {"equal calls take a row each", {{"a", "1"}, {"a", "1"}, {"b", "2"}},
       {Row(5, "b", "2"), Row(3, "a", "1"), Row(4, "a", "1")}, {3, 4, 5}},
      {"texts compare byte for byte", {{"a", std::string_view("x\0y", 3)}, {"a", "x"}},
       {Row(2, "a", "x"), Row(1, "a", std::string("x\0y", 3))}, {1, 2}},
      {"as many rows as calls: a value the engine converted takes the row left over",
       {{"a", "1"}, {"b", "1e2"}},
       {Row(1, "a", "1"), ReturnedRow{2, {std::string("b"), std::int64_t{100}}}}, {1, 2}},
      {"a call without a row gets none", {{"a", "1"}, {"b", "2"}}, {Row(4, "b", "2")},
       {std::nullopt, 4}},
      // Fewer rows than calls: some call was skipped, so a row left over is given to none.
      {"with a call skipped, a converted value's row goes to no other call",
       {{"a", "1"}, {"b", "1e2"}, {"c", "3"}},
       {Row(1, "a", "1"), ReturnedRow{2, {std::string("b"), std::int64_t{100}}}},
       {1, std::nullopt, std::nullopt}},
      {"with a call skipped, the rows with its values still go to the others",
       {{"a", "1"}, {"b", "2"}, {"b", "2"}, {"c", "3"}},
       {Row(9, "c", "3"), Row(8, "b", "2"), Row(7, "a", "1")}, {7, 8, std::nullopt, 9}},
      {"no rows", {{"a", "1"}, {"b", "2"}}, {}, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::array<Arg, 2>> args;
    for (const auto& call : c.calls) args.push_back({Arg(call[0]), Arg(call[1])});
    // Each span points into an element of args, so args must be filled first: growing it later
    // could move the arrays.
    std::vector<std::span<const Arg>> spans(args.begin(), args.end());
    std::vector<std::optional<std::int64_t>> ids;
    // The result holds positions in c.rows, not ids. In "any order", the first call gets position
    // 1, which is id 7.
    for (const auto& row : AssignRows(spans, c.rows)) {
      ids.push_back(row ? std::optional(c.rows[*row].id) : std::nullopt);
    }
    EXPECT_EQ(ids, c.want);
  }
}

}  // namespace
}  // namespace platform::sql::detail
