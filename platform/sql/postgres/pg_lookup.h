#pragma once

#include <string>
#include <vector>

#include "platform/task/suspend.h"

namespace platform::sql::detail {

struct PgLookup {
  std::vector<std::string> addresses;  // numeric, in the resolver's order
  std::string error;                   // when there are none: why
};

// Looks `host` up on a thread of its own, so that a slow name server holds no io thread; the
// caller's task waits parked until the answer or `deadline` (or until its client leaves).
PgLookup LookUp(const std::string& host, task::Deadline deadline);

}  // namespace platform::sql::detail
