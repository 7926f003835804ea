#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/driver.h"
#include "platform/sql/error.h"
#include "platform/sql/postgres/pg_connection.h"
#include "platform/task/suspend.h"

namespace platform::sql::detail {

// A call to run again on its own, and how long it may then wait for a lock (0: as long as its
// deadline allows).
struct PgAgain {
  std::size_t call;
  std::chrono::milliseconds lockWait{0};
};

// The statements that may be combined (Database::Combine), and the running of a batch of calls
// with them: the calls of one such statement run as one combined statement, the others as they
// are. A combined run that fails as a statement (a duplicate key among its calls, say) costs one
// more round trip: its calls run again, each alone, and each gets its own answer; an unavailable
// database fails them all alike, as it would have failed each. An insert that skips conflicting
// rows (kIdByValues) runs again only the calls it skipped, so the others keep their one commit.
//
// A combined write waits only a short while for a lock (kShortLockWait): a row another session
// holds (an e-mail inserted and not yet committed) must not hold up every call of the statement.
// When it gives way its calls run again alone, with the same short wait, so that they do not wait
// behind each other either; those that meet the lock once more then run alone and patiently, each
// up to its own deadline.
class PgCombiner {
 public:
  // Not safe to call while statements run.
  void Add(std::string_view single, std::string_view combined, Combining how);

  static constexpr std::chrono::milliseconds kShortLockWait{20};

  // As PgConnection::RunAll, combining where it can (with `combine`), each result delivered as
  // soon as it is known; except those of the calls returned, which are to run again on their own
  // (PgAgain), with `combine` false. The call last in `calls` goes last on the connection: its
  // task drives the run, and so is answered only when the run is done anyway.
  std::vector<PgAgain> RunAll(PgConnection& connection, std::span<const PgCall> calls,
                              task::Deadline deadline, const PgDeliver& deliver,
                              bool combine) const;

 private:
  struct Form {
    std::string single, combined;
    Combining how;
  };
  const Form* Find(const PgCall& call) const;

  std::vector<Form> forms_;
};

}  // namespace platform::sql::detail
