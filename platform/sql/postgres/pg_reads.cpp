#include "platform/sql/postgres/pg_reads.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/sql/postgres/pg_batcher.h"
#include "platform/sql/postgres/pg_cursor.h"
#include "platform/sql/postgres/pg_driver.h"
#include "platform/sql/postgres/pg_failure.h"
#include "platform/sql/postgres/pg_pool.h"

namespace platform::sql::postgres {

ReadCounts ReadStats::Counts() const {
  ReadCounts out;
  out.byStandby = byStandby.load(std::memory_order_relaxed);
  out.byPrimary = byPrimary.load(std::memory_order_relaxed);
  out.behind = behind.load(std::memory_order_relaxed);
  out.unavailable = unavailable.load(std::memory_order_relaxed);
  out.failed = failed.load(std::memory_order_relaxed);
  out.notStandby = notStandby.load(std::memory_order_relaxed);
  for (const auto& lag : lagBytes) out.lagBytes.push_back(lag.load(std::memory_order_relaxed));
  return out;
}

}  // namespace platform::sql::postgres

namespace platform::sql::detail {
namespace {

using Clock = std::chrono::steady_clock;
using postgres::ReadStats;

// The primary's WAL position, in bytes from 0/0: everything acknowledged before it was asked lies
// below it (a commit is acknowledged once written, and this is the position written). The runs
// of reads that ask together share one statement (Combining::kRowPerCall); the argument only makes
// them combinable.
constexpr std::string_view kPositionSql =
    "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint FROM (SELECT $1::bigint) AS k";
constexpr std::string_view kPositionsSql =
    "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint "
    "FROM unnest($1::bigint[]) WITH ORDINALITY AS k(v, i) ORDER BY i";

// Why a standby passed a read on.
enum class Reason { kBehind, kUnavailable, kFailed };

// How long a standby is passed over after it could not serve this many times in a row, the last
// time for `why`: one that lagged from 100 ms, doubling, to 2 s (a standby that keeps up again is
// soon used, one whose replay is paused seldom costs a wait); one that failed from one second,
// doubling, to half a minute.
std::chrono::milliseconds Pause(int failures, Reason why) {
  const int doublings = std::clamp(failures - 1, 0, 5);
  if (why == Reason::kBehind) {
    return std::min(std::chrono::milliseconds(100 << doublings), std::chrono::milliseconds(2000));
  }
  return std::min(std::chrono::milliseconds(1000 << doublings), std::chrono::milliseconds(30000));
}

// Position statements start at least this far apart: under load each serves the runs of this
// long, for at most this much more wait.
constexpr std::chrono::microseconds kPositionSpacing{2000};

// The most runs of reads one position statement serves.
constexpr std::size_t kPositionsAtOnce = 1024;

// A pool with its batcher: the way statements reach one server.
struct Server {
  Server(PgConnectPlan plan, int maxOpen, int maxIdle)
      : pool(std::move(plan), maxOpen, maxIdle), batcher(pool, maxOpen) {}
  PgPool pool;
  PgBatcher batcher;
};

// A standby that could not serve is passed over for a while (Pause). Then it is tried by one read
// (the probe) while the others still pass it over, so that one that hangs holds up one read at a
// time, not all that come meanwhile. The reads of one batch fail together: that counts once.
struct Standby : Server {
  using Server::Server;
  std::atomic<Clock::rep> passedOverUntil{0};
  std::atomic<int> failures{0};
  std::atomic<bool> probing{false};
  std::atomic<Reason> lastReason{Reason::kBehind};

  // True when this read may try it; then Served or Failed must follow.
  bool Take(Clock::time_point now) {
    if (now.time_since_epoch().count() < passedOverUntil.load(std::memory_order_relaxed)) {
      return false;
    }
    if (failures.load(std::memory_order_acquire) == 0) return true;
    bool expected = false;
    return probing.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  void Failed(Clock::time_point now, Reason why) {
    lastReason.store(why, std::memory_order_relaxed);
    if (now.time_since_epoch().count() >= passedOverUntil.load(std::memory_order_relaxed)) {
      const int n = failures.fetch_add(1, std::memory_order_acq_rel) + 1;
      passedOverUntil.store((now + Pause(n, why)).time_since_epoch().count(),
                            std::memory_order_relaxed);
    }
    probing.store(false, std::memory_order_release);
  }
  void Served() {
    if (failures.load(std::memory_order_acquire) != 0) failures.store(0, std::memory_order_release);
    probing.store(false, std::memory_order_release);
  }
};

// How long one standby may take over a read: half the time left, and no more than a tenth of the
// whole (a quarter second at least), since a read on a standby that answers takes milliseconds.
task::Deadline AttemptDeadline(Clock::time_point now, task::Deadline deadline,
                               std::chrono::milliseconds timeout) {
  const auto cap = std::max<Clock::duration>(std::chrono::milliseconds(250),
                                             timeout.count() > 0 ? Clock::duration(timeout) / 10
                                                                 : std::chrono::seconds(1));
  if (deadline == task::kNoDeadline) return now + cap;
  return now + std::min<Clock::duration>((deadline - now) / 2, cap);
}

class PgReadDriver final : public Driver {
 public:
  PgReadDriver(PgConnectPlan primary, std::vector<PgConnectPlan> standbys, int maxOpen,
               int maxIdle, std::chrono::milliseconds timeout, std::shared_ptr<ReadStats> stats)
      : primary_(std::move(primary), maxOpen, maxIdle),
        positions_(primary_.pool, 1, kPositionsAtOnce), timeout_(timeout),
        stats_(std::move(stats)) {
    for (auto& plan : standbys) {
      standbys_.push_back(std::make_unique<Standby>(std::move(plan), maxOpen, maxIdle));
    }
    positions_.Combine(kPositionSql, kPositionsSql, Combining::kRowPerCall);
    positions_.SpaceRuns(kPositionSpacing);
    for (auto& standby : standbys_) {
      standby->batcher.RequireReplayed([this](task::Deadline d) { return Position(d); });
    }
  }

  Result<ExecResult> Exec(std::string_view, std::span<const Arg>) override {
    return std::unexpected(Error::Usage("sql: a handle of reads runs no writes"));
  }

  Result<std::unique_ptr<Cursor>> Query(std::string_view sql, std::span<const Arg> args) override {
    const task::Deadline deadline =
        timeout_.count() > 0 ? Clock::now() + timeout_ : task::kNoDeadline;

    const std::size_t n = standbys_.size();
    const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t index = (first + k) % n;
      Standby& standby = *standbys_[index];
      const auto now = Clock::now();
      if (now >= deadline) continue;
      if (!standby.Take(now)) {
        Count(standby.lastReason.load(std::memory_order_relaxed));
        continue;
      }
      auto result = standby.batcher.Run(sql, args, AttemptDeadline(now, deadline, timeout_));
      if (result) {
        standby.Served();
        stats_->lagBytes[index].store(0, std::memory_order_relaxed);
        stats_->byStandby.fetch_add(1, std::memory_order_relaxed);
        return std::make_unique<PgCursor>(std::move(*result));
      }
      // Without the primary's position no read can be shown fresh, on any server.
      if (positionFailedAt_.load(std::memory_order_relaxed) >= now.time_since_epoch().count()) {
        return std::unexpected(std::move(result.error()));
      }
      Reason why = Reason::kFailed;
      if (IsBehind(result.error())) {
        why = Reason::kBehind;
        const std::uint64_t replayed = standby.batcher.LastReplayed();
        const std::uint64_t position = standby.batcher.LastPosition();
        if (replayed != 0) {
          stats_->lagBytes[index].store(position > replayed ? position - replayed : 0,
                                        std::memory_order_relaxed);
        }
      } else if (result.error().IsUnavailable()) {
        why = Reason::kUnavailable;
      }
      Count(why);
      standby.Failed(Clock::now(), why);
    }
    stats_->byPrimary.fetch_add(1, std::memory_order_relaxed);
    auto result = primary_.batcher.Run(sql, args, deadline);
    if (!result) return std::unexpected(std::move(result.error()));
    return std::make_unique<PgCursor>(std::move(*result));
  }

  PoolStats Stats() const override {
    PoolStats all = primary_.pool.Stats();
    for (const auto& standby : standbys_) {
      const PoolStats s = standby->pool.Stats();
      all.open += s.open;
      all.idle += s.idle;
      all.inUse += s.inUse;
      all.waiting += s.waiting;
    }
    return all;
  }

  void Combine(std::string_view single, std::string_view combined, Combining how) override {
    primary_.batcher.Combine(single, combined, how);
    for (auto& standby : standbys_) standby->batcher.Combine(single, combined, how);
  }

 private:
  void Count(Reason why) {
    switch (why) {
      case Reason::kBehind: stats_->behind.fetch_add(1, std::memory_order_relaxed); break;
      case Reason::kUnavailable: stats_->unavailable.fetch_add(1, std::memory_order_relaxed); break;
      case Reason::kFailed: stats_->failed.fetch_add(1, std::memory_order_relaxed); break;
    }
  }

  Result<std::uint64_t> Position(task::Deadline deadline) {
    const Arg zero(std::int64_t{0});
    auto result = positions_.Run(kPositionSql, std::span(&zero, 1), deadline);
    if (!result) {
      positionFailedAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      return std::unexpected(std::move(result.error()));
    }
    const std::int64_t position = PgSingleInt(result->get()).value_or(-1);
    if (position < 0) {
      return std::unexpected(Error::Usage("sql: the primary's WAL position could not be read"));
    }
    return static_cast<std::uint64_t>(position);
  }

  Server primary_;
  // One position statement at a time, for every read that began before it was sent: what a read
  // costs the primary is that statement's share, and the fewer statements the smaller it is.
  PgBatcher positions_;
  std::vector<std::unique_ptr<Standby>> standbys_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<ReadStats> stats_;
  std::atomic<std::size_t> next_{0};
  std::atomic<Clock::rep> positionFailedAt_{0};
};

}  // namespace
}  // namespace platform::sql::detail

namespace platform::sql::postgres {

Result<Reads> OpenReads(const std::string& primaryUrl, const std::string& readUrl,
                        PoolLimits limits) {
  auto primary = detail::PgConnectPlan::Parse(primaryUrl);
  if (!primary) return std::unexpected(std::move(primary.error()));
  auto read = detail::PgConnectPlan::Parse(readUrl);
  if (!read) {
    return std::unexpected(Error::Usage("USERS_DATABASE_READ_URL: " + read.error().Text()));
  }
  // A pool of its own for each standby: which one serves a read is the handle's choice.
  std::vector<detail::PgConnectPlan> standbys;
  if (read->hosts.empty()) standbys.push_back(*read);
  for (const detail::PgHost& host : read->hosts) {
    detail::PgConnectPlan one = *read;
    one.hosts = {host};
    standbys.push_back(std::move(one));
  }
  const int maxOpen = limits.maxOpen != 0 ? limits.maxOpen : kDefaultMaxOpen;
  const int maxIdle = limits.maxIdle != 0 ? limits.maxIdle : maxOpen;
  auto stats = std::make_shared<ReadStats>(standbys.size());
  auto driver = std::make_unique<detail::PgReadDriver>(std::move(*primary), std::move(standbys),
                                                       maxOpen, maxIdle, limits.timeout, stats);
  return Reads{new Database("postgres", std::move(driver)), std::move(stats)};
}

}  // namespace platform::sql::postgres
