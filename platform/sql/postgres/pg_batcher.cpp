#include "platform/sql/postgres/pg_batcher.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sql/postgres/pg_cursor.h"
#include "platform/sql/postgres/pg_failure.h"

namespace platform::sql::detail {
namespace {

// A statement that only reads: it starts with SELECT (case aside, after white space).
bool ReadsOnly(std::string_view sql) {
  const auto start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || sql.size() - start < 6) return false;
  static constexpr std::string_view kSelect = "select";
  for (std::size_t i = 0; i < kSelect.size(); ++i) {
    if ((sql[start + i] | 0x20) != kSelect[i]) return false;
  }
  return true;
}

// How far a standby has replayed, in bytes from 0/0, once it has reached $1 or after 50 ms of
// waiting for it (a standby that keeps up replays in far less, even on a busy machine); -1 on a
// server that is no standby. Replay goes on while it waits, so that a read sent right behind a
// write usually finds it there; the reads run after it, in snapshots of their own, so they see
// all it saw.
constexpr std::string_view kReplayedSql =
    "WITH RECURSIVE w(n, lsn) AS (SELECT 0, pg_wal_lsn_diff(pg_last_wal_replay_lsn(), '0/0') "
    "UNION ALL SELECT w.n + 1, (SELECT pg_wal_lsn_diff(pg_last_wal_replay_lsn(), '0/0') "
    "FROM pg_sleep(0.0005) WHERE w.n >= 0) FROM w WHERE w.lsn < $1::numeric "
    "AND clock_timestamp() < statement_timestamp() + interval '50 milliseconds') "
    "SELECT coalesce(max(lsn), -1)::bigint FROM w";

// The newest transaction id a snapshot taken now would count as ended, plus one: asked of a
// standby behind its run's reads, it bounds every transaction those reads could see.
constexpr std::string_view kSeenSql =
    "SELECT pg_snapshot_xmax(pg_current_snapshot())::text::bigint";

// Parks the task until `until`, or until its client leaves.
void PauseUntil(task::Deadline until) {
  struct Held {
    std::mutex mu;
    task::Resume resume;
  };
  auto held = std::make_shared<Held>();
  task::SuspendUntil(
      until,
      [&held](task::Resume resume) {
        std::lock_guard lock(held->mu);
        held->resume = std::move(resume);
      },
      [held](task::Cut) {
        task::Resume resume;
        {
          std::lock_guard lock(held->mu);
          resume = std::move(held->resume);
        }
        if (resume) resume();
      });
}

}  // namespace

// A statement waiting to run, shared by its task and the run that carries it. The fields below
// `call` are guarded by the batcher's mutex.
struct PgBatcher::Job {
  // Points into the task's frame until Own() copies it here: a task answered at its deadline
  // leaves while its call may still be on its way to the server.
  PgCall call;
  bool reads = false;  // the statement only reads
  std::uint64_t replayed = 0;  // see Run
  std::uint64_t seen = 0;      // see Run

  std::optional<Result<PgResult>> result;
  task::Resume resume;           // while the task is parked and nobody has taken it to resume
  std::shared_ptr<Batch> batch;  // a run handed to this task to drive
  bool lead = false;             // the task is to start a run, or to drive `batch`
  bool queued = false;
  bool held = false;       // `result` says "timed out" and is given at the deadline, not before
  bool clientGone = false;  // nobody waits for the answer any more
  bool unreported = false;  // answered "timed out" without a line in the log yet

  void Own() {
    if (owned) return;
    owned = true;
    sql.assign(call.sql);
    for (const Arg& arg : call.args) {
      if (const auto* text = std::get_if<std::string_view>(&arg)) texts.emplace_back(*text);
    }
    std::size_t text = 0;
    for (const Arg& arg : call.args) {
      args.push_back(std::holds_alternative<std::string_view>(arg)
                         ? Arg(std::string_view(texts[text++]))
                         : arg);
    }
    call.sql = sql;
    call.args = args;
  }

 private:
  bool owned = false;
  std::string sql;
  std::vector<std::string> texts;
  std::vector<Arg> args;
};

// A run handed from the task that started it to the one that drives it.
struct PgBatcher::Batch {
  std::optional<PgLease> lease;
  std::vector<std::shared_ptr<Job>> jobs;
  bool combine = true;  // false for calls that run again on their own
};

Result<PgResult> PgBatcher::Run(std::string_view sql, std::span<const Arg> args,
                                task::Deadline deadline, std::uint64_t replayed,
                                std::uint64_t* seen) {
  // Shared with the cut below, which may come after the task has moved on.
  auto job = std::make_shared<Job>();
  job->call = PgCall{sql, args};
  job->call.deadline = deadline;
  job->replayed = replayed;
  job->reads = ReadsOnly(sql);
  job->call.bounded = !job->reads;
  {
    std::lock_guard lock(mu_);
    if (MayStart(job->reads)) {
      ++running_.Of(job->reads);
      job->lead = true;
    } else {
      job->Own();
      Enqueue(job);
    }
  }
  // A task may lead more than once: it starts a run, or is handed one to drive, also after its
  // own result came (calls that run again on their own).
  for (;;) {
    if (job->lead) Lead(job);
    {
      std::lock_guard lock(mu_);
      if (job->lead) continue;
      if (job->result && !job->held) break;
    }
    Wait(job);
  }
  std::lock_guard lock(mu_);
  if (seen != nullptr) *seen = job->seen;
  return std::move(*job->result);
}

void PgBatcher::Wait(const std::shared_ptr<Job>& job) {
  task::SuspendUntil(
      job->call.deadline,
      [&](task::Resume resume) {
        std::unique_lock lock(mu_);
        if (job->lead || (job->result && !job->held)) {
          lock.unlock();
          resume();
          return;
        }
        job->resume = std::move(resume);
      },
      [this, job](task::Cut why) {
        std::unique_lock lock(mu_);
        if (!job->resume) return;  // resumed already, or about to be
        if (job->queued) {
          Dequeue(std::find(queue_.begin(), queue_.end(), job));
          if (why == task::Cut::kClientGone) {
            LogLine("postgres: request dropped: its client left while it waited for a connection");
            job->result = std::unexpected(Error::Unavailable("database unavailable: client gone"));
          } else {
            job->result = std::unexpected(DeadlinePassed("a free connection of the pool"));
          }
        } else if (job->result) {
          job->held = false;  // its deadline came, or nobody waits for it any more
        } else if (why == task::Cut::kDeadline) {
          // Still in a run: answered now, and the run's result for it is dropped. A write stops
          // on the server at this deadline (PgCall::bounded). The failure is reported with
          // that result, unless the run reports it itself.
          job->result = std::unexpected(TimedOutUnreported());
          job->unreported = true;
        } else {
          job->clientGone = true;  // the run answers it as soon as it can
          return;
        }
        task::Resume resume = std::exchange(job->resume, nullptr);
        lock.unlock();
        resume();
      });
}

void PgBatcher::Lead(const std::shared_ptr<Job>& own) {
  if (own->batch) {
    const std::shared_ptr<Batch> batch = std::move(own->batch);
    Drive(*batch, own);
    return;
  }
  if (spacing_.count() > 0) {
    const auto next = std::chrono::steady_clock::time_point(
                          std::chrono::steady_clock::duration(lastStart_.load())) + spacing_;
    if (std::chrono::steady_clock::now() < next) PauseUntil(std::min(next, own->call.deadline));
    lastStart_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  auto lease = pool_.Acquire(own->call.deadline);
  std::vector<task::Resume> resumes;
  if (!lease) {
    {
      std::lock_guard lock(mu_);
      own->lead = false;
      own->result = std::unexpected(std::move(lease.error()));
      if (task::Resume next = EndRun(own->reads)) resumes.push_back(std::move(next));
    }
    for (task::Resume& resume : resumes) resume();
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->lease.emplace(std::move(*lease));
  batch->jobs.push_back(own);
  std::shared_ptr<Job> driver = own;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // Statements without arguments may hold several commands and cannot share a round trip.
    if (!own->call.args.empty()) {
      // A fair share of the queue among the runs that will take from it, not all of it: the
      // server runs one connection's statements one after another, so commits sent together
      // would each wait for their own log flush, while spread over the connections they share
      // flushes.
      const auto runs = static_cast<std::size_t>(std::max(running_.Of(own->reads), 1));
      const std::size_t share = (queue_.size() + runs - 1) / runs;
      const std::size_t most = std::min(maxBatch_, 1 + share);
      for (auto it = queue_.begin(); it != queue_.end() && batch->jobs.size() < most;) {
        const std::shared_ptr<Job> job = *it;
        // Reads go with reads, writes with writes: a read sent with a write would wait for
        // its commit's log flush.
        if (job->call.args.empty() || job->reads != own->reads) {
          ++it;
          continue;
        }
        it = Dequeue(it);
        if (job->call.deadline <= now) {
          if (task::Resume resume =
                  Answer(*job, std::unexpected(DeadlinePassed("a free connection of the pool")))) {
            resumes.push_back(std::move(resume));
          }
          continue;
        }
        batch->jobs.push_back(job);
        if (job->call.deadline > driver->call.deadline) driver = job;
      }
    }
    // The run waits for the server as long as its latest deadline allows: the task of that
    // deadline drives it, and this one waits for its answer like the others.
    if (driver != own) {
      own->Own();
      own->lead = false;
      driver->batch = batch;
      driver->lead = true;
      if (driver->resume) resumes.push_back(std::exchange(driver->resume, nullptr));
    }
  }
  for (task::Resume& resume : resumes) resume();
  if (driver == own) Drive(*batch, own);
}

std::vector<PgAgain> PgBatcher::RunReplayed(PgConnection& connection,
                                             std::span<const PgCall> calls, std::uint64_t need,
                                             task::Deadline deadline,
                                             const SeenDeliver& deliver, bool combine) {
  lastPosition_.store(need, std::memory_order_relaxed);
  // What this connection saw replayed already holds; only a run that needs more asks again.
  const bool ask = need > connection.Replayed();
  const Arg needArg(static_cast<std::int64_t>(need));
  std::vector<PgCall> all;
  all.reserve(calls.size() + 1);
  if (ask) {
    all.push_back(PgCall{kReplayedSql, std::span(&needArg, 1)});
    all.back().deadline = deadline;
  }
  all.insert(all.end(), calls.begin(), calls.end());
  all.push_back(PgCall{kSeenSql, {}});
  all.back().deadline = deadline;
  const std::size_t first = ask ? 1 : 0;
  const std::size_t last = all.size() - 1;
  // The reads' results wait for the statement behind them (on the same connection, so it comes
  // a moment later): what they could see is known only then.
  std::vector<std::optional<Result<PgResult>>> held(calls.size());
  auto again = combiner_.RunAll(
      connection, all, deadline,
      [&](std::size_t k, Result<PgResult> result) {
        if (k < first) {
          const std::int64_t replayed = result ? PgSingleInt(result->get()).value_or(-1) : -1;
          if (replayed >= 0) connection.SawReplayed(static_cast<std::uint64_t>(replayed));
          lastReplayed_.store(replayed >= 0 ? static_cast<std::uint64_t>(replayed) : 0,
                              std::memory_order_relaxed);
          return;
        }
        if (k == last) {
          const std::int64_t xmax = result ? PgSingleInt(result->get()).value_or(-1) : -1;
          for (std::size_t i = 0; i < held.size(); ++i) {
            if (!held[i]) continue;
            Result<PgResult> r = std::move(*held[i]);
            held[i].reset();
            if (r && xmax <= 0) r = std::unexpected(result ? Behind() : result.error());
            deliver(i, std::move(r), xmax > 0 ? static_cast<std::uint64_t>(xmax) : 0);
          }
          return;
        }
        // The statement ran, but maybe before the standby had what it must show: rows dropped.
        if (result && need > connection.Replayed()) result = std::unexpected(Behind());
        held[k - first] = std::move(result);
      },
      combine);
  // Whatever came without the statement behind it (the run broke off) fails as that did.
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!held[i]) continue;
    Result<PgResult> r = std::move(*held[i]);
    if (r) r = std::unexpected(Error::Unavailable("database unavailable: connection lost"));
    deliver(i, std::move(r), 0);
  }
  for (PgAgain& a : again) a.call -= first;
  return again;
}

void PgBatcher::Drive(Batch& batch, std::shared_ptr<Job> driver) {
  PgConnection& connection = *batch.lease->operator->();
  std::vector<std::shared_ptr<Job>>& jobs = batch.jobs;
  for (;;) {
    // The driver's statement last: it is answered when the run ends anyway.
    if (auto it = std::find(jobs.begin(), jobs.end(), driver); it != jobs.end()) {
      std::rotate(it, it + 1, jobs.end());
    }
    std::vector<PgCall> calls;
    calls.reserve(jobs.size());
    std::uint64_t need = 0;
    for (const auto& job : jobs) {
      calls.push_back(job->call);
      need = std::max(need, job->replayed);
    }
    // Each call is answered as soon as its result is read; a resumed task may return at once and
    // take its job with it, but `jobs` keeps it.
    const SeenDeliver answer = [&](std::size_t i, Result<PgResult> result, std::uint64_t seen) {
      task::Resume resume;
      {
        std::lock_guard lock(mu_);
        jobs[i]->seen = seen;
        resume = Answer(*jobs[i], std::move(result));
      }
      if (resume) resume();
    };
    const std::vector<PgAgain> again =
        requireReplayed_ && driver->reads
            ? RunReplayed(connection, calls, need, driver->call.deadline, answer, batch.combine)
            : combiner_.RunAll(
                  connection, calls, driver->call.deadline,
                  [&](std::size_t i, Result<PgResult> result) { answer(i, std::move(result), 0); },
                  batch.combine);
    if (again.empty()) break;

    // Those calls run again on their own, on the same connection, driven by the task of their
    // latest deadline that still waits (this one when none does).
    std::vector<std::shared_ptr<Job>> next;
    for (const PgAgain& a : again) {
      jobs[a.call]->call.lockWait = a.lockWait;
      next.push_back(jobs[a.call]);
    }
    jobs = std::move(next);
    batch.combine = false;
    std::shared_ptr<Job> handTo;
    task::Resume resume;
    {
      std::lock_guard lock(mu_);
      if (std::find(jobs.begin(), jobs.end(), driver) == jobs.end()) {
        for (const auto& job : jobs) {
          if (job->resume && !job->result &&
              (!handTo || job->call.deadline > handTo->call.deadline)) {
            handTo = job;
          }
        }
      }
      if (handTo) {
        auto handed = std::make_shared<Batch>();
        handed->lease.emplace(std::move(*batch.lease));
        handed->jobs = std::move(jobs);
        handed->combine = false;
        handTo->batch = std::move(handed);
        handTo->lead = true;
        resume = std::exchange(handTo->resume, nullptr);
        driver->lead = false;
      }
    }
    if (handTo) {
      resume();
      return;
    }
  }
  // The lease goes back before the next run starts, so that it finds it free.
  batch.lease.reset();

  task::Resume next;
  {
    std::lock_guard lock(mu_);
    driver->lead = false;
    next = EndRun(driver->reads);
  }
  if (next) next();
}

task::Resume PgBatcher::Answer(Job& job, Result<PgResult> result) {
  if (job.result) {  // answered at its deadline already
    if (job.unreported && result) DeadlinePassed("the database server's reply");
    return {};
  }
  // The server stopped it just before its deadline (it runs a little early, to be sure).
  job.held = !result && TimedOut(result.error()) && !job.clientGone &&
             std::chrono::steady_clock::now() < job.call.deadline;
  job.result = std::move(result);
  if (job.held) return {};
  return std::exchange(job.resume, nullptr);
}

void PgBatcher::Enqueue(const std::shared_ptr<Job>& job) {
  job->queued = true;
  queue_.push_back(job);
  ++queued_.Of(job->reads);
}

std::deque<std::shared_ptr<PgBatcher::Job>>::iterator PgBatcher::Dequeue(
    std::deque<std::shared_ptr<Job>>::iterator it) {
  (*it)->queued = false;
  --queued_.Of((*it)->reads);
  return queue_.erase(it);
}

task::Resume PgBatcher::EndRun(bool reads) {
  // The place goes to the first queued task whose kind has room, so that neither kind waits
  // behind the other for long when the pool is small.
  --running_.Of(reads);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    const std::shared_ptr<Job> next = *it;
    if (!MayStart(next->reads)) continue;
    Dequeue(it);
    ++running_.Of(next->reads);
    next->lead = true;
    return std::exchange(next->resume, nullptr);
  }
  return {};
}

}  // namespace platform::sql::detail
