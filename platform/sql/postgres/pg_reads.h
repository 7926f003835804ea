#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sql/database.h"
#include "platform/sql/read_counts.h"

namespace platform::sql::postgres {

using platform::sql::ReadCounts;

struct ReadStats {
  explicit ReadStats(std::size_t standbys) : lagBytes(standbys) {}
  ReadCounts Counts() const;

  std::atomic<std::uint64_t> byStandby{0}, byPrimary{0}, behind{0}, unavailable{0}, failed{0},
      notStandby{0};
  std::vector<std::atomic<std::uint64_t>> lagBytes;
};

struct Reads {
  Database* db;
  std::shared_ptr<const ReadStats> stats;
};

// A handle whose queries read from the hot standbys of `readUrl` (a libpq connection string or
// URI; several hosts in the multi-host form, each a standby of its own) and never see an older
// state than the primary of `primaryUrl` had when the query began: a write acknowledged before
// it, by anyone, is in what it reads.
//
// For that, each run of queries on a standby, once gathered, takes the primary's WAL position (one
// small statement shared by all runs that ask at the same time, at most one every 2 ms), and its
// queries run only after that standby reports (on the same connection, before the queries' own
// snapshots) that it has replayed that far, waiting up to 50 ms for it.
// A standby that has not, cannot be reached or fails passes the query to the next one, and is
// passed over itself for a while (longer the more it fails in a row; then one query tries it
// again); when none serves, the primary does. One standby may take half the time left, and at
// most a tenth of `limits.timeout`. With the primary unreachable a query fails as unavailable: no
// read can be shown fresh.
//
// Queries of the handle must only read; its Exec fails. The pools (one for each standby, one to
// the primary for positions and fallbacks) are bounded by `limits` each.
Result<Reads> OpenReads(const std::string& primaryUrl, const std::string& readUrl,
                        PoolLimits limits);

}  // namespace platform::sql::postgres
