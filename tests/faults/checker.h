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
// end; a create of unknown outcome belongs to the id its value is read under. An update or delete
// answered 200 says nothing of the user: at one point between sending and answer it acts if the
// user is there and does nothing if not. So an update whose value is read took effect (a cluster);
// one whose value nobody read either took effect unread (a cluster of its write alone) or was a
// read of "absent"; a delete answered 200 either took effect or was a read of "absent".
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
//   - the delete that takes effect, if any, may come after every cluster (answered no earlier
//     than every s), and each absent read fits before the create (sent no later than F, the least
//     f of the clusters and the delete's answer) or after the delete (answered no earlier than S,
//     the greatest s of the clusters and the delete's sending). Reads before the create must also
//     have been sent no later than those after the delete were answered, which holds by itself: a
//     read that fits only before was answered before some present operation was sent, so before
//     every read that fits after; one that fits both sides goes after when sent later than the
//     latest read that fits only before, else before.
// Which delete: the earliest sent E of those (answered 200, or of unknown outcome) answered no
// earlier than the s of every cluster of a value read; the other deletes are absent reads. When
// another, J, takes effect in some linearization, E does too (J is one of those, so E was sent no
// later; one of unknown outcome counts as answered at the end): E may follow every cluster, J as an
// absent read is answered no earlier than every s and E's sending, and an absent read that fitted
// with J still fits (before: if sent after E's answer, it was answered later than E's answer, so
// after every s and E's sending); an unread write that fitted with J fits as below. With no such
// delete none takes effect: the user is in the final table, or no delete may follow its values.
// Which unread updates took effect: with F and S from the clusters of values read and the delete,
// an unread update sent no later than F or answered no earlier than S (with a delete) is an absent
// read; any other was sent after F and answered before S, so as a cluster of its own it moves
// neither F nor S: taking it as absent is never worse, and taking it as a write is forced. Such a
// write U needs only the conditions above: the create's cluster may come before it (s <= U's
// answer); no cluster C of a value read with f(C) < U's sending and s(C) > U's answer (a two-cycle);
// and two unread writes never form one (each would end before the other starts). The delete may
// follow it (U's sending < S <= the delete's answer). So a stale read after an unread update, or a
// final table older than it, shows as such a two-cycle or a create that cannot come first.
// A user with a value read but no create known for it was made by a create of unknown outcome
// whose value nobody read: each such user takes one, sent early enough (the latest sending time
// that still fits is found by bisection: a create sent later only raises the s bounds above), and
// the creates are matched to users by those deadlines, earliest first. A user with no value read
// may never have existed: every operation on it then found no user.
// Each step is a sort or a pass over a user's operations, and lists are read once per user (per
// bisection step, for users with no create known), so a run of n operations with u users and l
// lists costs O((n + u * l) log n).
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

// As Check, for reads that may be stale by up to `staleness` seconds (reads from standbys relying
// on a past primary position): a fetch or list may take effect anywhere from that long before it
// was sent to its answer, so every write it missed was acknowledged less than `staleness` before
// it was sent. Writes, and the 404s of updates and deletes, are held to Check's rules.
CheckResult CheckStale(const History& history, double staleness);

// The least staleness, to within `precision` seconds, with which the history holds (0 when it
// holds as it is; -1 when it breaks even with `most`).
double Staleness(const History& history, double most, double precision);

// One operation as failure messages show it, e.g.
// `update #41 (client 3, 12.301-12.388 s) id 17 {"Ann", "ann@x"} -> 200`.
std::string Describe(const History& history, std::size_t index);

// The figures as a few lines of text, for a fault's report.
std::string Summary(const Figures& figures);

}  // namespace faults
