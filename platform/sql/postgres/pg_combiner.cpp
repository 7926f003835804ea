#include "platform/sql/postgres/pg_combiner.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "platform/sql/convert.h"
#include "platform/sql/postgres/pg_failure.h"
#include "platform/sql/postgres/pg_params.h"
#include "platform/sql/rows_by_values.h"

namespace platform::sql::detail {
namespace {

// The column descriptions of `from`, for results of its rows; the names point into `from`.
std::vector<PGresAttDesc> Columns(const pg_result* from) {
  std::vector<PGresAttDesc> attrs(static_cast<std::size_t>(PQnfields(from)));
  for (int c = 0; c < PQnfields(from); ++c) {
    PGresAttDesc& a = attrs[static_cast<std::size_t>(c)];
    a.name = const_cast<char*>(PQfname(from, c));
    a.tableid = PQftable(from, c);
    a.columnid = PQftablecol(from, c);
    a.format = PQfformat(from, c);
    a.typid = PQftype(from, c);
    a.typlen = PQfsize(from, c);
    a.atttypmod = PQfmod(from, c);
  }
  return attrs;
}

// A result with `from`'s columns (`attrs`) holding its row `row` only, or none when `row` is
// negative; null when memory ran out. Its command status is empty (the driver counts its rows as
// affected).
PgResult Slice(const pg_result* from, std::vector<PGresAttDesc>& attrs, int row) {
  const int columns = static_cast<int>(attrs.size());
  PgResult out(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
  if (!out || PQsetResultAttrs(out.get(), columns, attrs.data()) == 0) return nullptr;
  for (int c = 0; row >= 0 && c < columns; ++c) {
    const bool null = PQgetisnull(from, row, c) != 0;
    if (PQsetvalue(out.get(), 0, c, null ? nullptr : PQgetvalue(from, row, c),
                   null ? -1 : PQgetlength(from, row, c)) == 0) {
      return nullptr;
    }
  }
  return out;
}

// What a call of a combined insert matched by values gets besides a row of it.
constexpr int kSkipped = -1;  // none: the insert skipped it (a conflict), so it runs alone
constexpr int kUnknown = -2;  // a row no call matched may be its, or it was skipped

// For each of `members`, the row of a combined insert's `rows` (the id, then the inserted values)
// whose values equal its arguments, kSkipped or kUnknown (see AssignRows).
std::vector<int> RowsByValues(const pg_result* rows, std::span<const PgCall> calls,
                              std::span<const std::size_t> members) {
  constexpr Oid kInt2 = 21, kInt4 = 23, kInt8 = 20;
  const int count = PQntuples(rows);
  std::vector<ReturnedRow> returned(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    std::vector<ReturnedValue>& values = returned[static_cast<std::size_t>(r)].values;
    for (int c = 1; c < PQnfields(rows); ++c) {
      const std::string_view text(PQgetvalue(rows, r, c),
                                  static_cast<std::size_t>(PQgetlength(rows, r, c)));
      const Oid type = PQftype(rows, c);
      std::int64_t number = 0;
      if (PQgetisnull(rows, r, c) != 0) {
        values.emplace_back(std::monostate{});
      } else if (type != kInt2 && type != kInt4 && type != kInt8) {
        values.emplace_back(std::string(text));
      } else if (!IntFromText(text, "", number)) {
        values.emplace_back(number);
      } else {
        values.emplace_back(std::monostate{});
      }
    }
  }
  std::vector<std::span<const Arg>> args;
  args.reserve(members.size());
  for (const std::size_t m : members) args.push_back(calls[m].args);
  const auto found = AssignRows(args, returned);
  const bool skipped = UnmatchedWereSkipped(found, returned.size());
  std::vector<int> rowOf;
  rowOf.reserve(found.size());
  for (const auto& row : found) {
    rowOf.push_back(row ? static_cast<int>(*row) : skipped ? kSkipped : kUnknown);
  }
  return rowOf;
}

bool SameTypes(std::span<const Arg> a, std::span<const Arg> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].index() != b[i].index()) return false;
  }
  return true;
}

}  // namespace

void PgCombiner::Add(std::string_view single, std::string_view combined, Combining how) {
  if (how == Combining::kValuesRowPerCall) return;  // not an array form
  forms_.push_back(Form{std::string(single), std::string(combined), how});
}

const PgCombiner::Form* PgCombiner::Find(const PgCall& call) const {
  if (call.args.empty() || call.params != nullptr) return nullptr;
  for (const Form& form : forms_) {
    if (form.single != call.sql) continue;
    // A key must be an integer.
    if (form.how == Combining::kRowByKey &&
        (call.args.size() != 1 || !std::holds_alternative<std::int64_t>(call.args[0]))) {
      return nullptr;
    }
    return &form;
  }
  return nullptr;
}

std::vector<PgAgain> PgCombiner::RunAll(PgConnection& connection, std::span<const PgCall> calls,
                                        task::Deadline deadline, const PgDeliver& deliver,
                                        bool combine) const {
  std::vector<PgAgain> again;
  // A call whose short lock wait ended runs again, patiently.
  auto deliverOrAgain = [&](std::size_t m, Result<PgResult> result) {
    if (!result && IsLockWaitEnded(result.error())) {
      again.push_back(PgAgain{m, std::chrono::milliseconds(0)});
    } else {
      deliver(m, std::move(result));
    }
  };
  if (!combine || forms_.empty() || calls.size() < 2) {
    connection.RunAll(calls, deadline, deliverOrAgain);
    return again;
  }

  // The calls of one form with the same argument types.
  struct Group {
    const Form* form;
    std::vector<std::size_t> members;
    PgParams params;
  };
  std::vector<Group> groups;
  std::vector<int> groupOf(calls.size(), -1);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Form* form = Find(calls[i]);
    // A call out of time goes alone, to be answered without holding up the others.
    if (form == nullptr || calls[i].deadline <= start) continue;
    std::size_t g = 0;
    while (g < groups.size() &&
           (groups[g].form != form ||
            !SameTypes(calls[groups[g].members.front()].args, calls[i].args))) {
      ++g;
    }
    if (g == groups.size()) groups.push_back(Group{form, {}, {}});
    groups[g].members.push_back(i);
    groupOf[i] = static_cast<int>(g);
  }
  for (Group& group : groups) {
    if (group.members.size() > 1) {
      std::vector<std::span<const Arg>> args;
      for (const std::size_t m : group.members) args.push_back(calls[m].args);
      if (auto params = PgParams::Arrays(args)) {
        group.params = std::move(*params);
        continue;
      }
    }
    for (const std::size_t m : group.members) groupOf[m] = -1;  // runs as it is
  }

  // What is sent: each call alone (group -1) or one combined run for its group.
  struct Sent {
    int group;
    std::size_t call;
  };
  std::vector<PgCall> sent;
  std::vector<Sent> origins;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const int g = groupOf[i];
    if (g < 0) {
      sent.push_back(calls[i]);
      origins.push_back({-1, i});
    } else if (groups[static_cast<std::size_t>(g)].members.front() == i) {
      const Group& group = groups[static_cast<std::size_t>(g)];
      // A write is bound by its members' first deadline: none of them is applied after it was
      // answered. Reads are sent while any member still waits.
      PgCall combined{group.form->combined, {}, &group.params, true};
      combined.bounded = calls[i].bounded;
      combined.deadline = calls[i].deadline;
      if (combined.bounded) combined.lockWait = kShortLockWait;
      for (const std::size_t m : group.members) {
        combined.deadline = combined.bounded ? std::min(combined.deadline, calls[m].deadline)
                                             : std::max(combined.deadline, calls[m].deadline);
      }
      sent.push_back(combined);
      origins.push_back({g, i});
    }
  }
  // The last call's statement goes last (see above).
  const std::size_t lastCall = calls.size() - 1;
  for (std::size_t k = 0; k + 1 < sent.size(); ++k) {
    const int g = origins[k].group;
    if ((g < 0 && origins[k].call == lastCall) || (g >= 0 && groupOf[lastCall] == g)) {
      std::rotate(sent.begin() + static_cast<std::ptrdiff_t>(k),
                  sent.begin() + static_cast<std::ptrdiff_t>(k) + 1, sent.end());
      std::rotate(origins.begin() + static_cast<std::ptrdiff_t>(k),
                  origins.begin() + static_cast<std::ptrdiff_t>(k) + 1, origins.end());
      break;
    }
  }

  // Calls run again alone wait only briefly for a lock, then patiently (see above).
  auto runAgain = [&](std::size_t m) {
    again.push_back(PgAgain{m, calls[m].bounded ? kShortLockWait : std::chrono::milliseconds(0)});
  };
  auto give = [&](std::size_t m, const pg_result* rows, std::vector<PGresAttDesc>& columns,
                  int row) {
    PgResult one = Slice(rows, columns, row);
    if (one) {
      deliver(m, std::move(one));
    } else {
      deliver(m, std::unexpected(Error::Usage("sql: out of memory for a combined statement's rows")));
    }
  };
  connection.RunAll(sent, deadline, [&](std::size_t k, Result<PgResult> result) {
    if (origins[k].group < 0) {
      deliverOrAgain(origins[k].call, std::move(result));
      return;
    }
    const Group& group = groups[static_cast<std::size_t>(origins[k].group)];
    if (!result) {
      // Timed out, the combined statement did not run: members with time left run alone. So do
      // they when it gave way to a lock, or failed as a statement.
      const bool notRun = TimedOut(result.error()) || IsLockWaitEnded(result.error());
      const auto now = std::chrono::steady_clock::now();
      for (const std::size_t m : group.members) {
        if (result.error().IsUnavailable() && !(notRun && now < calls[m].deadline)) {
          deliver(m, std::unexpected(result.error()));
        } else {
          runAgain(m);
        }
      }
      return;
    }
    const pg_result* rows = result->get();
    const int count = PQntuples(rows);
    std::vector<PGresAttDesc> columns = Columns(rows);
    if (group.form->how == Combining::kIdByValues) {
      // A call's result is the single statement's: its row's id alone.
      columns.resize(std::min<std::size_t>(columns.size(), 1));
      const std::vector<int> rowOf = RowsByValues(rows, calls, group.members);
      for (std::size_t j = 0; j < group.members.size(); ++j) {
        const std::size_t m = group.members[j];
        if (rowOf[j] >= 0) {
          give(m, rows, columns, rowOf[j]);
        } else if (rowOf[j] == kSkipped) {
          runAgain(m);
        } else {
          deliver(m, std::unexpected(UnknownWhetherStored()));
        }
      }
      return;
    }
    if (group.form->how == Combining::kRowPerCall) {
      if (count != static_cast<int>(group.members.size())) {
        for (const std::size_t m : group.members) {
          deliver(m, std::unexpected(Error::Usage("sql: a combined statement gave " +
                                                  std::to_string(count) + " rows for " +
                                                  std::to_string(group.members.size()) +
                                                  " calls")));
        }
        return;
      }
      for (std::size_t j = 0; j < group.members.size(); ++j) {
        give(group.members[j], rows, columns, static_cast<int>(j));
      }
      return;
    }
    // By key: the row whose first column is the call's integer, or none.
    std::vector<std::optional<std::int64_t>> keys(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
      const std::string_view text(PQgetvalue(rows, r, 0),
                                  static_cast<std::size_t>(PQgetlength(rows, r, 0)));
      std::int64_t key = 0;
      if (PQgetisnull(rows, r, 0) == 0 && !IntFromText(text, "", key)) {
        keys[static_cast<std::size_t>(r)] = key;
      }
    }
    for (const std::size_t m : group.members) {
      const std::int64_t key = std::get<std::int64_t>(calls[m].args[0]);
      int found = -1;
      for (int r = 0; r < count && found < 0; ++r) {
        if (keys[static_cast<std::size_t>(r)] == key) found = r;
      }
      give(m, rows, columns, found);
    }
  });
  return again;
}

}  // namespace platform::sql::detail
