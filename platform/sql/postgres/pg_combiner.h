#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/driver.h"
#include "platform/sql/error.h"
#include "platform/sql/postgres/pg_connection.h"
#include "platform/task/suspend.h"

namespace platform::sql::detail {

// The statements that may be combined (Database::Combine), and the running of a batch of calls
// with them: the calls of one such statement run as one combined statement, the others as they
// are. A combined run that fails as a statement (a duplicate key among its calls, say) costs one
// more round trip: its calls run again, each alone, and each gets its own answer; an unavailable
// database fails them all alike, as it would have failed each. An insert that skips conflicting
// rows (kIdByValues) runs again only the calls it skipped, so the others keep their one commit.
class PgCombiner {
 public:
  // Not safe to call while statements run.
  void Add(std::string_view single, std::string_view combined, Combining how);

  // As PgConnection::RunAll, combining where it can.
  std::vector<Result<PgResult>> RunAll(PgConnection& connection, std::span<const PgCall> calls,
                                       task::Deadline deadline) const;

 private:
  struct Form {
    std::string single, combined;
    Combining how;
  };
  const Form* Find(const PgCall& call) const;

  std::vector<Form> forms_;
};

}  // namespace platform::sql::detail
