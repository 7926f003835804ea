#pragma once

// Proves a recorded fault run sound: every write answered 200 is kept unless a later write replaced
// or deleted it, each user's history is linearizable, and no id or value is stored twice.
//
// How. Every user is a register checked on its own: absent (before its create), then the values
// its create and updates wrote, then absent again for good (after a delete). Written values are
// unique, so every value read names the one write that made it, and a linearization of the user is
// an order of "clusters": a write followed by the reads of its value (no other write can come
// between them). The final table is one more read of every user, after every operation; a 404 of
// a fetch, update or delete and a list lacking the id are reads of "absent". Writes answered 200
// take effect between sending and answer; a write of unknown outcome may take effect at most once,
// any time after it was sent, so it is optional (dropped when its value is never read) and has no
// end; a create of unknown outcome belongs to the id its value is read under.
//
// For a cluster C let s(C) be the latest sending time and f(C) the earliest answer time among its
// operations. In an order of clusters, C may come before D only if s(C) <= f(D): every operation
// of C is placed at or after its sending and before every operation of D, which is placed at or
// before its answer. The condition is also enough, pair by pair: placing each cluster's write at
// the latest s seen so far (or its own sending, if later) and each read at the later of that and
// its own sending builds a linearization, provided no read of a cluster was answered before its
// write was sent. So a user is linearizable iff
//   - no read was answered before the write it read was sent;
//   - the create's cluster may come before every update's (it comes first);
//   - no two update clusters each must come before the other (s(C) > f(D) and s(D) > f(C)).
//     Testing pairs is enough: were the shortest cycle C1 -> C2 -> ... -> Ck of these bounds
//     longer than two, no Ci -> Ci+2 would hold, so f(Ci+1) < s(Ci+2) <= f(Ci): f would fall
//     strictly all the way round;
//   - the delete (one answered 200; else, when the user is missing from the final table, the
//     earliest-sent delete of unknown outcome, which allows every order a later one does) may come
//     after every cluster, and each absent read fits before the create (sent no later than every
//     present cluster's f and the delete's answer) or after the delete (answered no earlier than
//     every present cluster's s and the delete's sending). Reads before the create must also have
//     been sent no later than those after the delete were answered, which holds by itself: a read
//     that fits only before was answered before some present operation was sent, so before every
//     read that fits after; one that fits both sides goes after when sent later than the latest
//     read that fits only before, else before.
// An update or delete answered 200 finds the user present wherever it falls between create and
// delete. A user updated or deleted with no create known for it was made by a create of unknown
// outcome whose value nobody read: each such user takes one, sent early enough (the latest sending
// time that still fits is found by bisection, as it only tightens the bounds above), and the
// creates are matched to users by those deadlines, earliest first.
// Each step is a sort or a pass over a user's operations, and lists are read once per user, so a
// run of n operations with u users and l lists costs O(n log n + u * l).
//
// Lists are checked as reads of each user on its own; that a list is one snapshot of all users at
// once is not checked.

#include <array>
#include <string>
#include <vector>

#include "tests/faults/history.h"

namespace faults {

// Answers of one kind that said "unavailable" (503, or no answer at all): how many, and when the
// first and the last of them came (seconds since the run began, the time answered or given up).
struct Unavailable {
  int count = 0;
  double first = 0, last = 0;
};

struct Figures {
  // [Kind][Outcome]: how many operations of each kind ended each way.
  std::array<std::array<int, 4>, 5> outcomes{};
  Unavailable writes, reads;  // creates, updates, deletes; fetches and lists

  int Count(Kind kind, Outcome outcome) const {
    return outcomes[static_cast<int>(kind)][static_cast<int>(outcome)];
  }
};

struct CheckResult {
  // What is wrong, one line each naming the operations involved; empty when the run was sound.
  std::vector<std::string> violations;
  Figures figures;

  bool ok() const { return violations.empty(); }
};

CheckResult Check(const History& history);

// One operation as failure messages show it, e.g.
// `update #41 (client 3, 12.301-12.388 s) id 17 {"Ann", "ann@x"} -> 200`.
std::string Describe(const History& history, std::size_t index);

// The figures as a few lines of text, for a fault's report.
std::string Summary(const Figures& figures);

}  // namespace faults
