#pragma once

#include <atomic>
#include <chrono>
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

  std::atomic<std::uint64_t> byStandby{0}, byStandbyStale{0}, byPrimary{0}, behind{0},
      unavailable{0}, failed{0}, notStandby{0}, ahead{0};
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
// For that, each query, once begun, takes the primary's WAL position (one small statement shared
// by all queries that ask at the same time, at most one every 2 ms), with its whole deadline; it
// runs on a standby only after that standby reports (on the same connection, before the queries'
// own snapshots) that it has replayed that far, waiting up to 50 ms for it.
// Nor does a query show what the primary does not show yet: a commit that waits for its
// synchronous standby's answer is replayed by standbys before the primary shows it, and a read or
// write on the primary after such a query would not see it. When what a query could have seen
// on the standby goes past what the primary showed when asked, its answer waits for the primary
// to show it too (the next shared statement; a round trip), within the standby's share.
// A standby that has not, cannot be reached or fails passes the query to the next one, and is
// passed over itself for a while (longer the more it fails in a row; then one query tries it
// again); when none serves, the primary does. One standby may take half the time left, and at
// most a tenth of `limits.timeout`. With the primary unreachable a query fails as unavailable: no
// read can be shown fresh. Only hosts that replicate this primary serve (the same system
// identifier, in recovery); another is passed over, and named once on standard error.
//
// With `maxStaleness` above 0, a query that cannot have the primary's position (the primary
// unreachable, or not answering within the share a standby would have) may rely on the last
// position this handle had, asked no more than `maxStaleness` ago: it then shows every write
// acknowledged before that position was asked, so it is stale by at most `maxStaleness`
// (byStandbyStale). Past it, or with 0, it fails as unavailable.
//
// Queries of the handle must only read; its Exec fails. The pools (one for each standby, one to
// the primary for positions and fallbacks) are bounded by `limits` each.
Result<Reads> OpenReads(const std::string& primaryUrl, const std::string& readUrl,
                        PoolLimits limits,
                        std::chrono::milliseconds maxStaleness = std::chrono::milliseconds(0));

}  // namespace platform::sql::postgres
