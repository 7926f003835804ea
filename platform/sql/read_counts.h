#pragma once

#include <cstdint>
#include <vector>

namespace platform::sql {

// What a handle of reads did since it was opened, for the metrics.
struct ReadCounts {
  // Reads served: by a standby, fresh or from a position of the past (USERS_READ_MAX_STALENESS);
  // by the primary.
  std::uint64_t byStandby = 0, byStandbyStale = 0, byPrimary = 0;
  // A standby passed over for a read, and why: it had not replayed far enough in time, it could
  // not be reached or did not answer in time, the read failed there, the host is no standby of
  // this primary (another system identifier, or not in recovery), or it showed a commit the
  // primary did not show yet until the standby's share of time ran out.
  std::uint64_t behind = 0, unavailable = 0, failed = 0, notStandby = 0, ahead = 0;
  // Per standby, in the URL's order: how far its replay was behind the position a read needed
  // when it was last asked, in bytes of WAL (0 when it had caught up).
  std::vector<std::uint64_t> lagBytes;
};

}  // namespace platform::sql
