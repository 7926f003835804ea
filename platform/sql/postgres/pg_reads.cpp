#include "platform/sql/postgres/pg_reads.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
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
  out.byStandbyStale = byStandbyStale.load(std::memory_order_relaxed);
  out.byPrimary = byPrimary.load(std::memory_order_relaxed);
  out.behind = behind.load(std::memory_order_relaxed);
  out.unavailable = unavailable.load(std::memory_order_relaxed);
  out.failed = failed.load(std::memory_order_relaxed);
  out.notStandby = notStandby.load(std::memory_order_relaxed);
  out.ahead = ahead.load(std::memory_order_relaxed);
  for (const auto& lag : lagBytes) out.lagBytes.push_back(lag.load(std::memory_order_relaxed));
  return out;
}

}  // namespace platform::sql::postgres

namespace platform::sql::detail {
namespace {

using Clock = std::chrono::steady_clock;
using postgres::ReadStats;

// What the primary shows now (PrimaryView): its WAL position, in bytes from 0/0, and two
// transaction ids. The runs of reads that ask together share one statement
// (Combining::kRowPerCall); the argument only makes them combinable.
#define USERS_PRIMARY_VIEW                                                                      \
  "pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint, pg_snapshot_xmin(s)::text::bigint, "    \
  "coalesce((SELECT min(x::text::bigint) FROM pg_snapshot_xip(s) AS x "                          \
  "WHERE pg_xact_status(x) = 'committed'), pg_snapshot_xmax(s)::text::bigint) "                  \
  "FROM (SELECT pg_current_snapshot() AS s) AS now, "
constexpr std::string_view kPositionSql =
    "SELECT " USERS_PRIMARY_VIEW "(SELECT $1::bigint) AS k";
constexpr std::string_view kPositionsSql =
    "SELECT " USERS_PRIMARY_VIEW "unnest($1::bigint[]) WITH ORDINALITY AS k(v, i) ORDER BY i";
#undef USERS_PRIMARY_VIEW

// What the primary showed when asked.
struct PrimaryView {
  // Everything acknowledged before it was asked lies below it (a commit is acknowledged once
  // written, and this is the position written).
  std::uint64_t position = 0;
  // Every transaction with a smaller id had ended, and was shown to all.
  std::uint64_t ended = 0;
  // The smallest id of a transaction committed but not shown yet: its commit waits for the
  // synchronous standby's answer. A standby may have replayed that commit already and would show
  // it, though a read on the primary right after would not.
  std::uint64_t hidden = 0;

  // Whether everything a standby's read could see (every transaction below `seen`: Run's bound)
  // is shown on the primary, and so by every read and write from now on. Asked before the read,
  // only what had ended then counts: a transaction under way may commit, be replayed and be
  // read, all before the primary shows it. Asked after the read, only the hidden commits stand in
  // the way: one that had not committed then cannot have been read.
  bool ShowsBefore(std::uint64_t seen) const { return seen <= ended; }
  bool ShowsAfter(std::uint64_t seen) const { return seen <= hidden; }
};

// The server's system identifier, which a primary's physical standbys share with it, and whether
// it replays (a standby) or not. Any role may read both.
constexpr std::string_view kIdentitySql =
    "SELECT system_identifier::text, pg_is_in_recovery()::text FROM pg_control_system()";

// Why a standby passed a read on.
enum class Reason { kBehind, kUnavailable, kFailed, kNotStandby };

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
// time, not all that come meanwhile. The reads of one batch fail together: that counts once. A
// probe that never reports (whatever failed on its way) ends by itself, so that a standby set
// aside always comes back once it answers again.
struct Standby : Server {
  Standby(PgConnectPlan plan, int maxOpen, int maxIdle, std::size_t place)
      : Server(std::move(plan), maxOpen, maxIdle), place(place) {}
  const std::size_t place;  // in the read URL, from 0
  std::atomic<Clock::rep> passedOverUntil{0};
  std::atomic<int> failures{0};
  std::atomic<Clock::rep> probeUntil{0};  // a probe is under way until then
  std::atomic<Reason> lastReason{Reason::kBehind};
  std::atomic<bool> named{false};  // logged as no standby of this primary

  // True when this read may try it; then Served, Failed or Abandoned must follow. A probe counts
  // as under way for `probeFor` at most.
  bool Take(Clock::time_point now, Clock::duration probeFor) {
    if (now.time_since_epoch().count() < passedOverUntil.load(std::memory_order_relaxed)) {
      return false;
    }
    if (failures.load(std::memory_order_acquire) == 0) return true;
    Clock::rep until = probeUntil.load(std::memory_order_acquire);
    if (now.time_since_epoch().count() < until) return false;
    return probeUntil.compare_exchange_strong(until, (now + probeFor).time_since_epoch().count(),
                                              std::memory_order_acq_rel);
  }
  void Failed(Clock::time_point now, Reason why) {
    lastReason.store(why, std::memory_order_relaxed);
    if (now.time_since_epoch().count() >= passedOverUntil.load(std::memory_order_relaxed)) {
      const int n = failures.fetch_add(1, std::memory_order_acq_rel) + 1;
      passedOverUntil.store((now + Pause(n, why)).time_since_epoch().count(),
                            std::memory_order_relaxed);
    }
    probeUntil.store(0, std::memory_order_release);
  }
  void Served() {
    if (failures.load(std::memory_order_acquire) != 0) failures.store(0, std::memory_order_release);
    probeUntil.store(0, std::memory_order_release);
  }
  // The read went elsewhere before the standby could show anything (the primary's position
  // could not be had): no verdict on it.
  void Abandoned() { probeUntil.store(0, std::memory_order_release); }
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
               int maxIdle, std::chrono::milliseconds timeout,
               std::chrono::milliseconds maxStaleness, std::shared_ptr<ReadStats> stats)
      : primary_(std::move(primary), maxOpen, maxIdle),
        positions_(primary_.pool, 1, kPositionsAtOnce), timeout_(timeout),
        maxStaleness_(maxStaleness), stats_(std::move(stats)) {
    for (auto& plan : standbys) {
      standbys_.push_back(
          std::make_unique<Standby>(std::move(plan), maxOpen, maxIdle, standbys_.size()));
    }
    positions_.Combine(kPositionSql, kPositionsSql, Combining::kRowPerCall);
    positions_.SpaceRuns(kPositionSpacing);
    for (auto& standby : standbys_) {
      standby->batcher.RequireReplayed();
      Standby* const s = standby.get();
      standby->pool.CheckNewConnections(
          [this, s](PgConnection& c, task::Deadline d) { return CheckStandby(*s, c, d); });
    }
  }

  Result<ExecResult> Exec(std::string_view, std::span<const Arg>) override {
    return std::unexpected(Error::Usage("sql: a handle of reads runs no writes"));
  }

  Result<std::unique_ptr<Cursor>> Query(std::string_view sql, std::span<const Arg> args) override {
    const task::Deadline deadline =
        timeout_.count() > 0 ? Clock::now() + timeout_ : task::kNoDeadline;
    // A probe lasts no longer than a read may.
    const Clock::duration probeFor =
        timeout_.count() > 0 ? Clock::duration(timeout_) : Clock::duration(std::chrono::seconds(30));

    // The primary's position, asked once the read began and only when a standby may serve it,
    // with the read's own deadline: a primary that stalls a while costs the read a wait, not
    // its answer. It holds for every standby the read tries.
    std::optional<PrimaryView> view;
    bool stale = false;  // the view is the last one had, the primary could not be asked
    const std::size_t n = standbys_.size();
    const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t k = 0; k < n; ++k) {
      Standby& standby = *standbys_[(first + k) % n];
      if (Clock::now() >= deadline) break;
      if (!standby.Take(Clock::now(), probeFor)) {
        Count(standby.lastReason.load(std::memory_order_relaxed));
        continue;
      }
      if (!view) {
        // With a recent position to fall back on, the primary has a standby's share to answer.
        const Clock::time_point asked = Clock::now();
        const std::optional<PrimaryView> recent = Recent(asked);
        auto position =
            Position(recent ? AttemptDeadline(asked, deadline, timeout_) : deadline);
        if (position) {
          Remember(*position, asked);
          view = *position;
        } else if (recent && Clock::now() < deadline) {
          view = *recent;
          stale = true;
        } else {
          standby.Abandoned();
          if (Clock::now() >= deadline) return std::unexpected(std::move(position.error()));
          break;  // the primary serves the read, or says why it cannot
        }
      }
      // The standby's share starts now: the time the position took is not the standby's.
      const task::Deadline share = AttemptDeadline(Clock::now(), deadline, timeout_);
      std::uint64_t seen = 0;
      auto result = standby.batcher.Run(sql, args, share, view->position, &seen);
      // A stale read has no primary to wait for: what it shows is bounded by its age alone.
      if (result && !stale && !view->ShowsBefore(seen) && !ShownOnPrimary(seen, share)) {
        // The standby served: it is only ahead of what the primary shows. The primary serves.
        standby.Served();
        stats_->ahead.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      if (result) {
        standby.Served();
        stats_->lagBytes[standby.place].store(0, std::memory_order_relaxed);
        (stale ? stats_->byStandbyStale : stats_->byStandby).fetch_add(1, std::memory_order_relaxed);
        return std::make_unique<PgCursor>(std::move(*result));
      }
      Reason why = Reason::kFailed;
      if (IsBehind(result.error())) {
        why = Reason::kBehind;
        const std::uint64_t replayed = standby.batcher.LastReplayed();
        const std::uint64_t position = standby.batcher.LastPosition();
        if (replayed != 0) {
          stats_->lagBytes[standby.place].store(position > replayed ? position - replayed : 0,
                                                std::memory_order_relaxed);
        }
      } else if (IsNotAStandby(result.error())) {
        why = Reason::kNotStandby;
      } else if (result.error().IsUnavailable()) {
        why = Reason::kUnavailable;
      }
      Count(why);
      standby.Failed(Clock::now(), why);
    }
    // With a bound on staleness, the primary has a standby's share: one that is lost or hangs
    // leaves the read time for a standby at the last position had.
    auto result = primary_.batcher.Run(
        sql, args, maxStaleness_.count() > 0 ? AttemptDeadline(Clock::now(), deadline, timeout_)
                                             : deadline);
    if (!result && maxStaleness_.count() > 0 && Clock::now() < deadline) {
      if (auto cursor = StaleRead(sql, args, deadline, probeFor)) return cursor;
      result = primary_.batcher.Run(sql, args, deadline);
    }
    if (!result) return std::unexpected(std::move(result.error()));
    stats_->byPrimary.fetch_add(1, std::memory_order_relaxed);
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
      case Reason::kNotStandby: stats_->notStandby.fetch_add(1, std::memory_order_relaxed); break;
    }
  }

  Result<PrimaryView> Position(task::Deadline deadline) {
    const Arg zero(std::int64_t{0});
    auto result = positions_.Run(kPositionSql, std::span(&zero, 1), deadline);
    if (!result) return std::unexpected(std::move(result.error()));
    const PGresult* r = result->get();
    std::int64_t field[3] = {-1, -1, -1};
    if (PQntuples(r) == 1 && PQnfields(r) == 3) {
      for (int c = 0; c < 3; ++c) {
        if (!PQgetisnull(r, 0, c)) field[c] = std::strtoll(PQgetvalue(r, 0, c), nullptr, 10);
      }
    }
    if (field[0] < 0 || field[1] <= 0 || field[2] <= 0) {
      return std::unexpected(Error::Usage("sql: the primary's WAL position could not be read"));
    }
    return PrimaryView{static_cast<std::uint64_t>(field[0]), static_cast<std::uint64_t>(field[1]),
                       static_cast<std::uint64_t>(field[2])};
  }

  // A read the primary did not serve, from a standby at the last position had, when it is
  // recent enough; nullptr when none serves it.
  std::unique_ptr<Cursor> StaleRead(std::string_view sql, std::span<const Arg> args,
                                    task::Deadline deadline, Clock::duration probeFor) {
    const std::optional<PrimaryView> recent = Recent(Clock::now());
    if (!recent) return nullptr;
    const std::size_t n = standbys_.size();
    const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t k = 0; k < n && Clock::now() < deadline; ++k) {
      Standby& standby = *standbys_[(first + k) % n];
      if (!standby.Take(Clock::now(), probeFor)) continue;
      auto result = standby.batcher.Run(sql, args, AttemptDeadline(Clock::now(), deadline, timeout_),
                                        recent->position);
      if (result) {
        standby.Served();
        stats_->byStandbyStale.fetch_add(1, std::memory_order_relaxed);
        return std::make_unique<PgCursor>(std::move(*result));
      }
      standby.Abandoned();
    }
    return nullptr;
  }

  // The last position had, when it was asked no more than maxStaleness_ before `now`.
  std::optional<PrimaryView> Recent(Clock::time_point now) {
    if (maxStaleness_.count() <= 0) return std::nullopt;
    std::lock_guard lock(lastMu_);
    if (lastAsked_ == Clock::time_point{} || now - lastAsked_ > maxStaleness_) return std::nullopt;
    return last_;
  }
  // Keeps the newest position had: the one asked last.
  void Remember(const PrimaryView& view, Clock::time_point asked) {
    if (maxStaleness_.count() <= 0) return;
    std::lock_guard lock(lastMu_);
    if (asked > lastAsked_) {
      last_ = view;
      lastAsked_ = asked;
    }
  }

  // Asks the primary again until it shows everything below `seen` (its hidden commits end as
  // soon as the synchronous standby's answer is in: a round trip), until `until` at most.
  bool ShownOnPrimary(std::uint64_t seen, task::Deadline until) {
    while (Clock::now() < until) {
      auto view = Position(until);
      if (!view) return false;
      if (view->ShowsAfter(seen)) return true;
    }
    return false;
  }

  // The primary's system identifier, asked once: a failover keeps it (standbys share it).
  Result<std::string> PrimaryIdentity(task::Deadline deadline) {
    {
      std::lock_guard lock(identityMu_);
      if (!primaryIdentity_.empty()) return primaryIdentity_;
    }
    auto result = primary_.batcher.Run(kIdentitySql, {}, deadline);
    if (!result) return std::unexpected(std::move(result.error()));
    if (PQntuples(result->get()) != 1) {
      return std::unexpected(Error::Usage("sql: the primary's system identifier could not be read"));
    }
    std::lock_guard lock(identityMu_);
    primaryIdentity_ = std::string(PgValue(result->get(), 0, 0));
    return primaryIdentity_;
  }

  // A new connection to a read host serves reads only when the host replays this primary: the
  // same system identifier, in recovery. Another cluster's standby may be ahead of this primary's
  // position and would serve its own rows.
  Result<void> CheckStandby(Standby& standby, PgConnection& connection, task::Deadline deadline) {
    auto own = connection.Run(kIdentitySql, {}, deadline);
    if (!own) return std::unexpected(std::move(own.error()));
    auto primary = PrimaryIdentity(deadline);
    if (!primary) return std::unexpected(std::move(primary.error()));
    if (PQntuples(own->get()) != 1) {
      return std::unexpected(Error::Usage("sql: a read host's system identifier could not be read"));
    }
    const std::string_view identity = PgValue(own->get(), 0, 0);
    const bool recovering = PgValue(own->get(), 0, 1) == "true";
    if (identity == *primary && recovering) return {};
    if (!standby.named.exchange(true)) {
      LogLine("postgres: read host " + std::to_string(standby.place) +
              " of USERS_DATABASE_READ_URL is not a standby of this primary (" +
              (identity != *primary ? "system identifier " + std::string(identity) +
                                          ", the primary's " + *primary
                                    : std::string("not in recovery")) +
              "); reads pass it over");
    }
    return std::unexpected(NotAStandby());
  }

  Server primary_;
  // One position statement at a time, for every read that began before it was sent: what a read
  // costs the primary is that statement's share, and the fewer statements the smaller it is.
  PgBatcher positions_;
  std::vector<std::unique_ptr<Standby>> standbys_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds maxStaleness_;
  const std::shared_ptr<ReadStats> stats_;
  std::mutex lastMu_;  // guards the two below
  PrimaryView last_;
  Clock::time_point lastAsked_{};
  std::atomic<std::size_t> next_{0};
  std::mutex identityMu_;
  std::string primaryIdentity_;
};

}  // namespace
}  // namespace platform::sql::detail

namespace platform::sql::postgres {

Result<Reads> OpenReads(const std::string& primaryUrl, const std::string& readUrl,
                        PoolLimits limits, std::chrono::milliseconds maxStaleness) {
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
                                                       maxOpen, maxIdle, limits.timeout,
                                                       maxStaleness, stats);
  return Reads{new Database("postgres", std::move(driver)), std::move(stats)};
}

}  // namespace platform::sql::postgres
