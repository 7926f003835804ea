/*
 * Tests the history checker in three ways: hand-written histories with an expected verdict, small
 * random histories judged against an exhaustive search, and large simulated runs that must pass as
 * generated and fail once a fault is planted in them. Both generators work in two passes. The
 * first draws operations with their intervals and a point of effect; the second replays them in
 * order of those points against a simulated table and fills in the answers. A generated history is
 * therefore linearizable by construction until something alters it. The random engines have fixed
 * or derived seeds, so a failing run can be repeated.
 */
#include "tests/faults/checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <iostream>
#include <map>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace faults {
namespace {

// Equal words give equal values, which is how a test writes one value twice on purpose; different
// words differ in both name and e-mail.
Value V(const std::string& s) { return {s, s + "@x"}; }

// A history in a line, operations separated by ';' (the client is the operation's number):
//   create 0 1 a -> 7      answered 200 with id 7;  "-> ?" no answer, "-> fail" an error
//   update 2 3 7 b -> ok   or 404, ?, fail
//   delete 4 5 7 -> ok     or 404, ?
//   fetch 6 7 7 -> b       or 404, ?
//   list 8 9 -> 7:b 8:c    what it read, in order
//   final 7:b              the table at the end
// A value "b" stands for {"b", "b@x"}.
History Parse(const std::string& text) {
  History h;
  std::stringstream all(text);
  std::string line;
  // Splitting on ';' first gives each operation a stream of its own, so one with a word missing
  // cannot swallow the words of the next.
  while (std::getline(all, line, ';')) {
    std::stringstream in(line);
    std::string kind, arrow, answer;
    in >> kind;
    // A blank piece, such as the one after a trailing ';', is dropped before an Op is made, so it
    // does not shift the operation numbers.
    if (kind.empty()) continue;
    // Reads to the end of the operation's text, so nothing after the arrow, as in "list 8 9 ->",
    // gives no rows: a list that found no user.
    auto rows = [&](std::vector<std::pair<std::int64_t, Value>>& out) {
      std::string row;
      while (in >> row) {
        const auto colon = row.find(':');
        out.emplace_back(std::stoll(row.substr(0, colon)), V(row.substr(colon + 1)));
      }
    };
    // The final table is not an operation: it leaves here, with no times and no number in h.ops. A
    // bare "final" means an empty table.
    if (kind == "final") {
      rows(h.finalTable);
      continue;
    }
    Op op;
    // The operation is not yet in h.ops, so the size is the index it will get. Expected messages
    // such as "update #1 (client 1, ..." rely on the two numbers being equal.
    op.client = static_cast<int>(h.ops.size());
    in >> op.invoked >> op.completed;
    if (kind == "create") {
      op.kind = Kind::kCreate;
      std::string v;
      in >> v >> arrow >> answer;
      op.value = V(v);
      // A create with no answer or an error keeps an empty id, since the client never learned one;
      // the checker must find it by the value instead.
      if (answer != "?" && answer != "fail") op.id = std::stoll(answer);
    } else if (kind == "update" || kind == "delete" || kind == "fetch") {
      op.kind = kind == "update" ? Kind::kUpdate : kind == "delete" ? Kind::kDelete : Kind::kFetch;
      std::int64_t id;
      in >> id;
      op.id = id;
      if (op.kind == Kind::kUpdate) {
        std::string v;
        in >> v;
        // The value is stored before the answer is known, so an update that failed or got a 404
        // still carries what it tried to write. The "changed nothing" cases need that to trace a
        // value back to such an update.
        op.value = V(v);
      }
      in >> arrow >> answer;
      // For a fetch the answer is itself the value read; after 404 or "?" the value stays empty.
      if (op.kind == Kind::kFetch && answer != "404" && answer != "?") op.value = V(answer);
    } else if (kind == "list") {
      op.kind = Kind::kList;
      in >> arrow;
      rows(op.listed);
      // A list has rows where the others have an answer word, so one is supplied here to reach the
      // success branch below.
      answer = "ok";
    } else {
      ADD_FAILURE() << "unknown operation " << kind;
    }
    // Catches a missing or surplus word: the words after it shift, and something other than the
    // arrow lands here.
    EXPECT_EQ(arrow, "->") << line;
    if (answer == "404") {
      op.outcome = Outcome::kNotFound, op.status = 404;
    } else if (answer == "?") {
      // An unknown outcome gets 503 here; a test that wants no answer at all sets the status to 0
      // itself.
      op.outcome = Outcome::kUnknown, op.status = 503;
    } else if (answer == "fail") {
      op.outcome = Outcome::kFailed, op.status = 500;
    } else {
      // Whatever is not one of the three words above counts as success: "ok", the id of a create
      // or the value of a fetch.
      op.outcome = Outcome::kOk, op.status = 200;
    }
    h.ops.push_back(op);
  }
  return h;
}

std::string Lines(const CheckResult& r) {
  std::string s;
  for (const std::string& v : r.violations) s += v + "\n";
  return s;
}

// The name also becomes the test's name, with punctuation and spaces turned into '_', so two names
// have to differ in their letters or digits.
struct Case {
  const char* name;
  const char* history;
  const char* violation;  // nullptr: sound; else a part of the first violation's text
};

// The verdicts turn on which intervals overlap. Updates at 2-5 and 3-6 may take effect in either
// order, so either value may be the last; an update answered at 3 and a fetch sent at 4 have one
// order, so the older value is stale. Operation numbers in the expected texts count from 0: "#1"
// is the second operation.
const Case kCases[] = {
    {"a user's whole life", "create 0 1 a -> 1; fetch 0.5 2 1 -> a; update 2 3 1 b -> ok;"
     "list 4 5 -> 1:b; delete 6 7 1 -> ok; fetch 8 9 1 -> 404; list 8 9 ->; final", nullptr},
    {"404 before the create answered, and after the delete",
     "fetch 0 1 1 -> 404; create 0.5 2 a -> 1; fetch 1.5 3 1 -> 404; fetch 4 5 1 -> a;"
     "delete 6 7 1 -> ok; update 8 9 1 b -> 404; delete 8 9 1 -> 404; final", nullptr},

    {"acknowledged create missing from the final table",
     "create 0 1 a -> 1; create 0 1 b -> 2; fetch 2 3 1 -> a; final 2:b",
     "final table without id 1 found no user"},
    {"stale read: overwritten before the read was sent",
     "create 0 1 a -> 1; update 2 3 1 b -> ok; fetch 4 5 1 -> a; final 1:b",
     "update #1 (client 1, 2.000-3.000 s) id 1 {\"b\", \"b@x\"} -> 200 was answered before "
     "fetch #2"},
    {"stale read in a list, of an older update",
     "create 0 1 a -> 1; update 2 3 1 b -> ok; update 4 5 1 c -> ok; list 6 7 -> 1:b; final 1:c",
     "stale or out of order"},
    {"read of a value, then of the one it replaced",
     "create 0 1 a -> 1; update 2 6 1 b -> ok; fetch 3 4 1 -> b; fetch 4.5 5 1 -> a; final 1:b",
     "stale or out of order"},
    {"a value seen after its user was deleted",
     "create 0 1 a -> 1; delete 2 3 1 -> ok; list 4 5 -> 1:a; final",
     "no delete took effect after every value seen"},
    {"a value in the final table after a delete",
     "create 0 1 a -> 1; delete 2 3 1 -> ok; final 1:a",
     "delete #1 (client 1, 2.000-3.000 s) id 1 -> 200 found no user"},
    {"a 404 fetch while the user certainly existed",
     "create 0 1 a -> 1; fetch 2 3 1 -> 404; fetch 4 5 1 -> a; final 1:a",
     "fetch #1 (client 1, 2.000-3.000 s) id 1 -> 404 found no user"},
    {"a 404 delete that changed nothing, yet the user is gone",
     "create 0 1 a -> 1; delete 2 3 1 -> 404; final", "delete #1"},
    {"deleted by an absent read's time, back later",
     "create 0 1 a -> 1; delete 1.5 9 1 -> ?; fetch 2 3 1 -> 404; fetch 4 5 1 -> a; final",
     "found no user"},
    {"an id answered to two creates",
     "create 0 1 a -> 1; create 0 1 b -> 1; final 1:a", "id given to two creates"},
    {"a read answered before its write was sent",
     "fetch 0 1 1 -> b; create 0 1 a -> 1; update 2 3 1 b -> ok; final 1:b",
     "was answered before update #2"},

    {"an unknown update that took effect", "create 0 1 a -> 1; update 2 3 1 b -> ?;"
     "fetch 4 5 1 -> a; fetch 6 7 1 -> b; final 1:b", nullptr},
    {"an unknown update that never showed", "create 0 1 a -> 1; update 2 3 1 b -> ?;"
     "fetch 4 5 1 -> a; final 1:a", nullptr},
    {"an unknown update that shows up twice",
     "create 0 1 a -> 1; update 2 3 1 b -> ?; fetch 4 5 1 -> b; fetch 6 7 1 -> a;"
     "fetch 8 9 1 -> b; final 1:b", "stale or out of order"},
    {"an unknown update that comes back after a later one",
     "create 0 1 a -> 1; update 2 3 1 b -> ?; fetch 4 5 1 -> b; update 6 7 1 c -> ok;"
     "fetch 8 9 1 -> b; final 1:c", "stale or out of order"},
    {"an unknown create found in a list", "create 0 1 a -> ?; list 2 3 -> 5:a; final 5:a",
     nullptr},
    {"an unknown create under two ids",
     "create 0 1 a -> ?; list 2 3 -> 5:a; fetch 4 5 6 -> a; final 5:a", "under two ids"},
    {"an unknown delete explains a missing user",
     "create 0 1 a -> 1; delete 2 3 1 -> ?; fetch 4 5 1 -> a; final", nullptr},
    {"an unknown delete cannot explain a value after a delete answered 200",
     "create 0 1 a -> 1; delete 2 3 1 -> ?; delete 4 5 1 -> ok; fetch 6 7 1 -> a; final",
     "delete #2 (client 2, 4.000-5.000 s) id 1 -> 200 found no user"},
    {"a user made by an unknown create nobody saw, then updated",
     "create 0 1 a -> ?; update 2 3 1 b -> ok; final 1:b", nullptr},
    {"a user updated that no create made", "update 2 3 1 b -> ok; final 1:b",
     "no create made it"},
    {"one unseen create cannot make two users",
     "create 0 1 a -> ?; update 2 3 1 b -> ok; update 2 3 2 c -> ok; final 1:b 2:c",
     "no create made it"},
    {"an unseen create sent after the update it should explain",
     "update 2 3 1 b -> ok; create 4 5 a -> ?; final 1:b", "no create made it"},

    {"concurrent updates, the first sent wins", "create 0 1 a -> 1; update 2 5 1 b -> ok;"
     "update 3 6 1 c -> ok; fetch 7 8 1 -> b; final 1:b", nullptr},
    {"concurrent updates, the second sent wins", "create 0 1 a -> 1; update 2 5 1 b -> ok;"
     "update 3 6 1 c -> ok; fetch 4 4.5 1 -> b; fetch 7 8 1 -> c; final 1:c", nullptr},
    {"concurrent updates seen in both orders", "create 0 1 a -> 1; update 2 5 1 b -> ok;"
     "update 3 6 1 c -> ok; fetch 7 8 1 -> c; fetch 9 10 1 -> b; final 1:b",
     "stale or out of order"},

    {"a value nobody wrote", "create 0 1 a -> 1; final 1:z", "a value nobody wrote"},
    {"a value of a failed write", "create 0 1 a -> 1; update 2 3 1 b -> fail; final 1:b",
     "changed nothing"},
    {"a value of a 404 update", "update 2 3 1 b -> 404; list 4 5 -> 1:b; final",
     "changed nothing"},
    {"one user's value under another id",
     "create 0 1 a -> 1; create 0 1 b -> 2; fetch 2 3 2 -> a; final 1:a 2:b", "wrote to user 1"},
    {"an id twice in a list", "create 0 1 a -> 1; update 2 3 1 b -> ok;"
     "list 2 3 -> 1:a 1:b; final 1:b", "id 1 twice"},
    {"a value in two rows of the final table", "create 0 1 a -> 1; final 1:a 2:a",
     "under ids 1 and 2"},

    // An update or delete answered 200 acts if the user is there and does nothing if not.
    {"two deletes answered 200", "create 0 1 a -> 1; delete 2 3 1 -> ok; delete 2.5 4 1 -> ok;"
     "delete 5 6 1 -> ok; fetch 7 8 1 -> 404; final", nullptr},
    {"an update answered 200 after the delete, never seen",
     "create 0 1 a -> 1; delete 2 3 1 -> ok; update 4 5 1 b -> ok; fetch 6 7 1 -> 404; final",
     nullptr},
    {"the value of an update answered 200 after the delete, seen",
     "create 0 1 a -> 1; delete 2 3 1 -> ok; update 4 5 1 b -> ok; fetch 6 7 1 -> b; final",
     "no delete took effect after every value seen"},
    {"an update and a delete answered 200 before the create, and of a user never made",
     "update 0 1 1 b -> ok; delete 0 1 1 -> ok; create 2 3 a -> 1; update 4 5 2 c -> ok;"
     "delete 6 7 2 -> ok; final 1:a", nullptr},
    {"an unseen update, then a read of the value it replaced",
     "create 0 1 a -> 1; update 2 3 1 b -> ok; fetch 4 5 1 -> a; update 6 7 1 c -> ok;"
     "fetch 8 9 1 -> c; final 1:c", "lost or stale update: update #1"},
    {"an unseen update, then a read of an older update's value",
     "create 0 1 a -> 1; update 2 3 1 b -> ok; update 4 5 1 c -> ok; fetch 6 7 1 -> b;"
     "update 8 9 1 d -> ok; final 1:d", "lost or stale update: update #2"},
    {"an unseen update, then a 404 after a delete",
     "create 0 1 a -> 1; update 2 3 1 b -> ok; delete 3.5 3.8 1 -> ok; fetch 4 5 1 -> 404; final",
     nullptr},
    {"an unseen update, then the older value, then a delete answered",
     "create 0 1 a -> 1; update 2 3 1 b -> ok; delete 2.5 6 1 -> ok; fetch 4 5 1 -> a; final",
     "lost or stale update: update #1"},
    {"an unseen update lost from the final table",
     "create 0 1 a -> 1; update 2 3 1 b -> ok; final 1:a", "lost or stale update: update #1"},
    {"an unseen update lost from the final table behind an older update",
     "create 0 1 a -> 1; update 2 3 1 b -> ok; update 4 5 1 c -> ok; final 1:b",
     "lost or stale update: update #2"},
    {"an unseen update concurrent with the one the final table holds",
     "create 0 1 a -> 1; update 2 5 1 b -> ok; update 3 4 1 c -> ok; final 1:b", nullptr},
};

// Carries no state; it lets each row of the table run as a test of its own, so one wrong verdict
// does not hide the others.
class CheckerCases : public testing::TestWithParam<Case> {};

TEST_P(CheckerCases, JudgesTheHistory) {
  const Case& c = GetParam();
  const CheckResult r = Check(Parse(c.history));
  if (c.violation == nullptr) {
    EXPECT_TRUE(r.ok()) << Lines(r);
  } else {
    // An assertion rather than an expectation, because front() below must not be called on an
    // empty vector.
    ASSERT_FALSE(r.ok()) << "passed: " << c.history;
    // The first violation alone is compared, so a history that breaks several rules also pins
    // which of them the checker reports first.
    EXPECT_NE(r.violations.front().find(c.violation), std::string::npos) << Lines(r);
  }
}

INSTANTIATE_TEST_SUITE_P(Histories, CheckerCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           // GoogleTest takes letters, digits and '_' in these names: "a user's
                           // whole life" becomes "a_user_s_whole_life". The cast below is needed
                           // because isalnum is undefined for negative char values.
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(Checker, StaleReadsHoldOnlyWithinTheirBound) {
  // The fetch sent at 6 misses the update acknowledged at 3: 3 s stale. A later fresh read of
  // the newer value is no excuse for it, nor a write after it.
  const History h = Parse(
      "create 0 1 a -> 1; update 2 3 1 b -> ok; fetch 6 6.5 1 -> a; fetch 7 7.5 1 -> b; final 1:b");
  EXPECT_FALSE(Check(h).ok());
  // With 2.5 s the fetch sent at 6 reaches back to 3.5, still after the update's answer at 3. With
  // 3.5 s it reaches back to 2.5, inside the update's interval, so it may come before the update
  // takes effect.
  EXPECT_FALSE(CheckStale(h, 2.5).ok());
  EXPECT_TRUE(CheckStale(h, 3.5).ok()) << Lines(CheckStale(h, 3.5));
  // The tolerance is twice the requested precision, so a result slightly to either side of 3 is
  // accepted.
  EXPECT_NEAR(Staleness(h, 30, 0.01), 3.0, 0.02);
  EXPECT_EQ(Staleness(Parse("create 0 1 a -> 1; fetch 2 3 1 -> a; final 1:a"), 30, 0.01), 0);
  // Writes are never excused: an acknowledged create missing stays missing.
  const History lost = Parse("create 0 1 a -> 1; fetch 2 3 1 -> a; final");
  EXPECT_FALSE(CheckStale(lost, 30).ok());
  // Even the largest staleness tried does not help, because the final table lacks a user whose
  // create was answered and no delete was sent.
  EXPECT_EQ(Staleness(lost, 30, 0.01), -1);
}

TEST(Checker, MalformedHistoriesAreNoProof) {
  // Two writes of one value: a read of it could not be traced.
  EXPECT_FALSE(Check(Parse("create 0 1 a -> 1; update 2 3 1 a -> ok; final 1:a")).ok());
  History h = Parse("create 0 1 a -> 1; final 1:a");
  // The answer now comes at -1, before the sending at 0, so no point of effect fits the interval.
  h.ops[0].completed = -1;
  const CheckResult r = Check(h);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.violations[0].find("times out of order"), std::string::npos) << Lines(r);
}

TEST(Checker, CountsOutcomesAndTheUnavailableWindow) {
  History h = Parse("create 0 1 a -> 1; create 2 3 b -> ?; update 4 5 1 c -> ?;"
                    "fetch 6 7 1 -> ?; fetch 8 9 1 -> a; fetch 9 10 2 -> 404; final 1:a");
  h.ops[2].status = 0;  // no answer at all counts as unavailable too
  const CheckResult r = Check(h);
  // Operations of unknown outcome do not make a history unsound: the second create and the update
  // may simply not have taken effect, and the 404 for id 2 agrees with that.
  EXPECT_TRUE(r.ok()) << Lines(r);
  const Figures& f = r.figures;
  EXPECT_EQ(f.Count(Kind::kCreate, Outcome::kOk), 1);
  EXPECT_EQ(f.Count(Kind::kCreate, Outcome::kUnknown), 1);
  EXPECT_EQ(f.Count(Kind::kFetch, Outcome::kNotFound), 1);
  EXPECT_EQ(f.writes.count, 2);
  // The window runs over the times of giving up, not of sending: the create sent at 2 counts at 3
  // and the update sent at 4 counts at 5. The one unanswered fetch counts at 7, among the reads.
  EXPECT_DOUBLE_EQ(f.writes.first, 3);
  EXPECT_DOUBLE_EQ(f.writes.last, 5);
  EXPECT_EQ(f.reads.count, 1);
  EXPECT_DOUBLE_EQ(f.reads.first, 7);
  EXPECT_NE(Summary(f).find("writes unavailable (503 or no answer): 2, first 3.000 s, "
                            "last 5.000 s"),
            std::string::npos)
      << Summary(f);
}

// The same semantics, searched exhaustively (Wing and Gong's search with memoisation) over a
// history of one user, id 1: the reference the checker must agree with on small histories.
bool Exhaustive(const History& h) {
  struct Step {
    const Op* op;
    bool required;      // answered: must be placed, before anything sent after its answer
    double inv, comp;
    std::optional<Value> sees;  // for reads: the value found, nullopt for "no user"
  };
  std::vector<Step> steps;
  for (const Op& op : h.ops) {
    // A failed operation changed nothing and told nothing, so it takes no part in the search; nor
    // does a read without an answer, below.
    if (op.outcome == Outcome::kFailed) continue;
    const bool read = op.kind == Kind::kFetch || op.kind == Kind::kList;
    if (read && op.outcome == Outcome::kUnknown) continue;
    Step s{&op, op.outcome != Outcome::kUnknown, op.invoked, op.completed, std::nullopt};
    // A write of unknown outcome may take effect long after its client gave up, so its end is put
    // far beyond the other times. Not being required, it may also stay out of the order
    // altogether.
    if (!s.required) s.comp = 1e9;
    if (op.kind == Kind::kFetch && op.outcome == Outcome::kOk) s.sees = op.value;
    // One row is enough, since these histories hold a single user. An empty list leaves `sees`
    // empty, which stands for "no user".
    if (op.kind == Kind::kList && !op.listed.empty()) s.sees = op.listed.front().second;
    steps.push_back(s);
  }
  // The final table is modelled as one more list, sent at 2e9, after every answer, so it cannot be
  // placed until the other required steps are. The step keeps a pointer to this local, which
  // therefore has to live as long as the search.
  Op final;
  final.kind = Kind::kList;
  steps.push_back({&final, true, 2e9, 2e9, std::nullopt});
  if (!h.finalTable.empty()) steps.back().sees = h.finalTable.front().second;

  // State: 0 before the create, 1 after the delete, 2 + k holding the value of steps[k].
  const std::size_t n = steps.size();
  // Indexed by the bit set of placed steps and the state, which runs from 0 to n + 1. The random
  // histories have at most 9 operations, plus the final read: at most 1024 sets of 12 states.
  std::vector<std::vector<bool>> failed(std::size_t{1} << n, std::vector<bool>(n + 2));
  // Tries to extend an order in which the steps in `done` are placed and have led to `state`; true
  // once some order places each required step. It is a std::function so that the lambda can call
  // itself.
  std::function<bool(std::size_t, std::size_t)> search = [&](std::size_t done, std::size_t state) {
    bool left = false;
    for (std::size_t i = 0; i < n; ++i) left |= steps[i].required && !(done >> i & 1);
    // Optional steps may be left over here: those are the unknown writes that did not take effect.
    if (!left) return true;
    // What can still follow depends on the placed steps and the state, not on the order that led
    // there, so a failure found once holds for every other way of arriving.
    if (failed[done][state]) return false;
    const bool present = state >= 2;
    for (std::size_t i = 0; i < n; ++i) {
      if (done >> i & 1) continue;
      const Step& s = steps[i];
      bool blocked = false;
      for (std::size_t j = 0; j < n; ++j) {
        // A step has to wait while an answered step that ended before this one was sent is still
        // unplaced: a fetch at 2-3 waits for a create at 0-1. The comparison is strict, so
        // intervals that just touch count as overlapping.
        blocked |= j != i && !(done >> j & 1) && steps[j].required && steps[j].comp < s.inv;
      }
      if (blocked) continue;
      const Outcome o = s.op->outcome;
      // Stays empty when the operation's answer contradicts the current state, which rules the
      // step out at this place in the order.
      std::optional<std::size_t> next;
      switch (s.op->kind) {
        case Kind::kCreate:
          // A create fits only at the very start: after a delete the state is 1, not 0, so an id
          // does not come back. Two creates answered 200 therefore make a history unsound.
          if (state == 0) next = 2 + i;
          break;
        case Kind::kUpdate:
          if (!present) {
            next = state;  // a 404, or a 200 that changed nothing
          } else if (o != Outcome::kNotFound) {
            // The new state names this very step, so later reads are compared with the value it
            // wrote. An update answered 404 while the user is present matches neither branch and
            // is refused here; the same goes for a delete.
            next = 2 + i;
          }
          break;
        case Kind::kDelete:
          if (!present) {
            next = state;
          } else if (o != Outcome::kNotFound) {
            next = 1;
          }
          break;
        case Kind::kFetch:
        case Kind::kList:
          // A read leaves the state as it is and fits if what it saw matches: the value of the
          // write that `state` points to, or nobody when the user is absent.
          if (s.sees ? present && *steps[state - 2].op->value == *s.sees : !present) next = state;
          break;
      }
      if (next && search(done | std::size_t{1} << i, *next)) return true;
    }
    // Recorded only after each possible next step has been tried, so a mark means that no
    // completion exists.
    failed[done][state] = true;
    return false;
  };
  return search(0, 0);
}

// A few operations on user 1 at random times, served by a simulated database, then perhaps one
// of them altered at random.
History SmallRandom(std::mt19937_64& rng) {
  auto uniform = [&](double a, double b) { return std::uniform_real_distribution<>(a, b)(rng); };
  auto chance = [&](double p) { return uniform(0, 1) < p; };
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  History h;
  std::vector<double> point;
  // Between 3 and 9 operations: the search table doubles with each one.
  const int n = 3 + pick(7);
  for (int i = 0; i < n; ++i) {
    Op op;
    op.client = i;
    op.kind = static_cast<Kind>(pick(5));
    // At least one create makes sure `written` below is not empty, since someValue draws an index
    // from it.
    if (i == 0) op.kind = Kind::kCreate;
    if (op.kind != Kind::kCreate && op.kind != Kind::kList) op.id = 1;
    // The operation's number makes the value unique, so a read can be traced to one write.
    if (op.kind == Kind::kCreate || op.kind == Kind::kUpdate) op.value = V("w" + std::to_string(i));
    op.invoked = uniform(0, 10);
    op.completed = op.invoked + uniform(0, 3);
    op.outcome = Outcome::kOk;
    double at = uniform(op.invoked, op.completed);
    if (chance(0.25)) {
      op.outcome = Outcome::kUnknown;
      // Six in ten of these take effect, up to 6 s after sending and so possibly after the
      // recorded end, which is at most 3 s after it. The rest get -1: no effect at all.
      at = chance(0.6) ? op.invoked + uniform(0, 6) : -1;
    }
    point.push_back(at);
    h.ops.push_back(op);
  }
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  // Operations marked -1 sort to the front and are skipped in the replay, as real points are not
  // negative.
  std::sort(order.begin(), order.end(), [&](int a, int b) { return point[a] < point[b]; });
  std::optional<Value> user;
  bool created = false;
  for (int i : order) {
    Op& op = h.ops[i];
    const bool known = op.outcome != Outcome::kUnknown;
    if (point[i] < 0) continue;
    // What a fetch finds at this point of the replay; an unanswered one stays unknown whatever it
    // would have found.
    const auto found = known ? (user ? Outcome::kOk : Outcome::kNotFound) : op.outcome;
    switch (op.kind) {
      case Kind::kCreate:
        if (created) {  // the only id here is 1: later creates fail (as on a duplicate e-mail)
          if (known) op.outcome = Outcome::kFailed;
          break;
        }
        created = true;
        user = op.value;
        if (known) op.id = 1;
        break;
      case Kind::kUpdate:  // answered 200 whether the user was there or not
        if (user) user = op.value;
        break;
      case Kind::kDelete:
        user.reset();
        break;
      case Kind::kFetch:
        if (known && user) op.value = user;
        op.outcome = found;
        break;
      case Kind::kList:
        if (known && user) op.listed = {{1, *user}};
        break;
    }
  }
  if (user) h.finalTable = {{1, *user}};

  // A quarter of the histories stay as replayed and are sound. An altered one may be sound or not,
  // which is why the verdict comes from the exhaustive search and not from here.
  if (chance(0.75)) {
    std::vector<Value> written;
    for (const Op& op : h.ops) {
      const bool writes = op.kind == Kind::kCreate || op.kind == Kind::kUpdate;
      if (writes && op.value) written.push_back(*op.value);
    }
    auto someValue = [&]() -> std::optional<Value> {
      // No value stands for "no user", so an altered read may claim absence as well as a wrong or
      // stale value.
      if (chance(0.3)) return std::nullopt;
      return written[pick(static_cast<int>(written.size()))];
    };
    // One number beyond the operations stands for the final table, so that can be altered too.
    const int i = pick(n + 1);
    if (i == n) {
      h.finalTable.clear();
      if (auto v = someValue()) h.finalTable = {{1, *v}};
    } else if (Op& op = h.ops[i]; chance(0.3)) {
      const double shift = uniform(-4, 4);
      (chance(0.5) ? op.invoked : op.completed) += shift;
      // Keeps the sending before the answer. The checker rejects reversed times as malformed, a
      // rule the exhaustive search does not have, so the two would disagree.
      if (op.completed < op.invoked) std::swap(op.invoked, op.completed);
    } else if (op.kind == Kind::kFetch) {
      op.value = someValue();
      op.outcome = op.value ? Outcome::kOk : Outcome::kNotFound;
    } else if (op.kind == Kind::kList) {
      op.outcome = Outcome::kOk;
      op.listed.clear();
      if (auto v = someValue()) op.listed = {{1, *v}};
    } else {
      op.outcome = static_cast<Outcome>(pick(4));
      // A create has no user to miss, so a drawn 404 becomes a success. With it, two creates may
      // both be given id 1, which both judges have to refuse.
      if (op.kind == Kind::kCreate && op.outcome == Outcome::kNotFound) op.outcome = Outcome::kOk;
      op.id.reset();
      if (op.kind != Kind::kCreate || op.outcome == Outcome::kOk) op.id = 1;
    }
  }
  // Set last, because both the replay and the alteration change outcomes.
  for (Op& op : h.ops) {
    op.status = op.outcome == Outcome::kOk         ? 200
                : op.outcome == Outcome::kNotFound ? 404
                : op.outcome == Outcome::kFailed   ? 500
                                                   : 503;
  }
  return h;
}

std::string Dump(const History& h) {
  std::string s;
  for (std::size_t i = 0; i < h.ops.size(); ++i) s += Describe(h, i) + "\n";
  for (const auto& [id, v] : h.finalTable) s += "final " + std::to_string(id) + " " + v.name + "\n";
  return s;
}

TEST(Checker, AgreesWithExhaustiveSearchOnSmallHistories) {
  // CHECKER_EXHAUSTIVE_ROUNDS=2000000 runs a longer comparison (about 30 s), on other histories.
  std::uint64_t seed = 7;
  int rounds = 20000;
  if (const char* env = std::getenv("CHECKER_EXHAUSTIVE_ROUNDS")) {
    rounds = std::atoi(env);
    // Taking the seed from the number of rounds gives other histories than the default run, yet
    // the same number repeats the same run.
    seed = static_cast<std::uint64_t>(rounds);
  }
  std::mt19937_64 rng(seed);
  int sound = 0, broken = 0;
  for (int round = 0; round < rounds; ++round) {
    const History h = SmallRandom(rng);
    const bool expected = Exhaustive(h);
    const CheckResult r = Check(h);
    // Stops at the first disagreement and prints that history with the checker's reasons; a later
    // round cannot be reached on its own, as the rounds share one generator.
    ASSERT_EQ(r.ok(), expected) << Dump(h) << Lines(r);
    ++(expected ? sound : broken);
  }
  // Both kinds well represented, or the comparison proves little.
  EXPECT_GT(sound, rounds / 5);
  // With the default 20000 rounds, more than 4000 histories of each kind are needed.
  EXPECT_GT(broken, rounds / 5);
  std::cout << sound << " sound and " << broken << " broken histories agreed\n";
}

// A register served by a simulated database: every operation takes effect at one random point
// within its interval, and writes of unknown outcome at a random point after being sent, or not
// at all. Clients pick ids at random, also ids of users nobody saw created.
History Simulate(unsigned seed, int operations, int clients) {
  std::mt19937_64 rng(seed);
  auto uniform = [&](double a, double b) { return std::uniform_real_distribution<>(a, b)(rng); };
  auto chance = [&](double p) { return uniform(0, 1) < p; };
  History h;
  std::vector<double> point;  // where each op takes effect; negative: it does not
  using Next = std::pair<double, int>;
  // std::greater puts the earliest time on top, so operations are generated in order of sending.
  // Each client has one entry, taken out while its operation runs and put back after its answer,
  // so a client has one operation open at a time.
  std::priority_queue<Next, std::vector<Next>, std::greater<>> idle;
  for (int c = 0; c < clients; ++c) idle.emplace(uniform(0, 0.01), c);
  int creates = 0;
  for (int n = 0; n < operations; ++n) {
    auto [t, client] = idle.top();
    idle.pop();
    Op op;
    op.client = client;
    op.invoked = t;
    const double roll = uniform(0, 1);
    // The bounds are cumulative: 3% creates, 37% updates, 2% deletes, 54% fetches and 4% lists.
    op.kind = roll < 0.03 ? Kind::kCreate : roll < 0.4 ? Kind::kUpdate : roll < 0.42 ? Kind::kDelete
            : roll < 0.96 ? Kind::kFetch : Kind::kList;
    if (op.kind == Kind::kCreate) ++creates;
    if (op.kind != Kind::kCreate && op.kind != Kind::kList) {
      // Reaches two past the number of creates sent so far: after 5 creates, ids 1 to 7. Some
      // operations thus meet no user, and no id exceeds the number of operations plus 2.
      op.id = std::uniform_int_distribution<std::int64_t>(1, creates + 2)(rng);
    }
    if (op.kind == Kind::kCreate || op.kind == Kind::kUpdate) {
      op.value = Value{"n" + std::to_string(n), "e" + std::to_string(n) + "@x"};
    }
    double at = t + uniform(0, 0.004);
    // The answer is drawn after the point of effect, which keeps that point inside the interval.
    op.completed = at + uniform(0, 0.004);
    op.outcome = Outcome::kOk;
    if (chance(0.05)) {
      op.outcome = Outcome::kUnknown;
      op.status = chance(0.5) ? 503 : 0;
      op.completed = t + uniform(0, 0.01);
      at = chance(0.5) ? t + uniform(0, 0.05) : -1;  // perhaps after the client gave up
    }
    point.push_back(at);
    idle.emplace(op.completed + uniform(0, 0.002), client);
    h.ops.push_back(std::move(op));
  }

  std::vector<std::size_t> order(h.ops.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return point[a] < point[b]; });
  std::map<std::int64_t, Value> table;
  std::int64_t nextId = 1;
  for (std::size_t i : order) {
    Op& op = h.ops[i];
    if (point[i] < 0) continue;
    const bool known = op.outcome != Outcome::kUnknown;
    // Called at the moment of effect, so the recorded answer reflects the table as it stood then.
    // An operation of unknown outcome keeps its 503 or 0.
    auto answer = [&](bool found) {
      if (!known) return;
      op.outcome = found ? Outcome::kOk : Outcome::kNotFound;
      op.status = found ? 200 : 404;
    };
    // Creates and lists have no id yet, so they get end() and do not use it.
    auto row = op.id ? table.find(*op.id) : table.end();
    switch (op.kind) {
      case Kind::kCreate:
        table[nextId] = *op.value;
        if (known) op.id = nextId, op.status = 200;
        // Also advances when the create's outcome is unknown, so the table can hold a user whose
        // creator never learned the id.
        ++nextId;
        break;
      case Kind::kUpdate:  // answered 200 whether the user was there or not
        if (row != table.end()) row->second = *op.value;
        answer(true);
        break;
      case Kind::kDelete:
        if (row != table.end()) table.erase(row);
        answer(true);
        break;
      case Kind::kFetch:
        if (known && row != table.end()) op.value = row->second;
        answer(row != table.end());
        break;
      case Kind::kList:
        if (known) op.listed.assign(table.begin(), table.end()), op.status = 200;
        break;
    }
  }
  for (Op& op : h.ops) {
    if (op.kind == Kind::kCreate && op.outcome == Outcome::kUnknown) op.id.reset();
  }
  h.finalTable.assign(table.begin(), table.end());
  return h;
}

class LargeHistory : public testing::TestWithParam<unsigned> {};

TEST_P(LargeHistory, SimulatedRunPassesAndPlantedFaultsFail) {
  const History h = Simulate(GetParam(), 20000, 16);
  std::int64_t lists = 0, rows = 0;
  for (const Op& op : h.ops) lists += op.kind == Kind::kList, rows += op.listed.size();

  const auto start = std::chrono::steady_clock::now();
  const CheckResult r = Check(h);
  // Printed for information; no limit is tested, so a slow machine does not fail the run.
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(r.ok()) << Lines(r);
  std::cout << h.ops.size() << " operations, " << h.finalTable.size() << " users at the end, "
            << lists << " lists of " << rows << " rows: checked in " << ms << " ms\n"
            << Summary(r.figures);

  // A fetch that reads the value an acknowledged update had replaced before the fetch was sent.
  {
    History stale = h;
    std::map<std::int64_t, std::vector<std::size_t>> writes;  // per id, acknowledged, as sent
    bool planted = false;
    for (std::size_t i = 0; i < stale.ops.size() && !planted; ++i) {
      Op& op = stale.ops[i];
      if (op.outcome != Outcome::kOk) continue;
      // Filled while walking in order of sending, so when a fetch is reached the list holds just
      // the writes to its user sent before it.
      if (op.kind == Kind::kCreate || op.kind == Kind::kUpdate) writes[*op.id].push_back(i);
      if (op.kind != Kind::kFetch) continue;
      const auto& w = writes[*op.id];
      for (std::size_t k = 1; k < w.size() && !planted; ++k) {
        const Op& older = stale.ops[w[k - 1]];
        const Op& newer = stale.ops[w[k]];
        // The two writes must not overlap, and the newer one must be answered before the fetch is
        // sent and be the one it read. Then the older value was certainly replaced by that time,
        // and putting it in the fetch is a sure fault rather than a permitted order.
        if (older.completed < newer.invoked && newer.completed < op.invoked &&
            *op.value == *newer.value) {
          op.value = older.value;
          planted = true;
        }
      }
    }
    // Without a planted fault the check below would be judging the untouched, sound history.
    ASSERT_TRUE(planted);
    EXPECT_FALSE(Check(stale).ok());
  }
  // An acknowledged create missing from the final table, with no delete of it sent.
  {
    History lost = h;
    // Indexed by id; the largest id used by a delete is the number of creates plus 2, which this
    // size covers.
    std::vector<bool> deleteSent(lost.ops.size() + 3);
    for (const Op& op : lost.ops) {
      // Deletes of unknown outcome are marked too, since one of them could explain the missing
      // user.
      if (op.kind == Kind::kDelete) deleteSent[static_cast<std::size_t>(*op.id)] = true;
    }
    auto row = std::find_if(lost.finalTable.begin(), lost.finalTable.end(), [&](const auto& r) {
      // The create must have been answered with this id; one of unknown outcome may be dropped, so
      // its loss would prove nothing.
      return !deleteSent[static_cast<std::size_t>(r.first)] &&
             std::any_of(lost.ops.begin(), lost.ops.end(), [&](const Op& op) {
               return op.kind == Kind::kCreate && op.outcome == Outcome::kOk && op.id == r.first;
             });
    });
    // Erasing end() is undefined, so a run without a suitable user stops here.
    ASSERT_NE(row, lost.finalTable.end());
    lost.finalTable.erase(row);
    const CheckResult broken = Check(lost);
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.violations[0].find("final table without id"), std::string::npos)
        << Lines(broken);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, LargeHistory, testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace faults
