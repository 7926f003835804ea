#include "platform/sql/postgres/pg_batcher.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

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

}  // namespace

// A statement waiting to run. Its call points into the frame of the task that waits for it.
struct PgBatcher::Job {
  PgCall call;
  task::Deadline deadline;
  std::optional<Result<PgResult>> result;
  task::Resume resume;  // set once the task is parked
  bool lead = false;    // the task is to run the queue itself
  bool reads = false;   // the statement only reads
};

Result<PgResult> PgBatcher::Run(std::string_view sql, std::span<const Arg> args,
                                task::Deadline deadline) {
  // Shared with the cut below, which may come after the task has moved on.
  auto job = std::make_shared<Job>();
  job->call = PgCall{sql, args};
  job->deadline = deadline;
  job->reads = ReadsOnly(sql);
  {
    std::lock_guard lock(mu_);
    if (running_[job->reads] < Limit(job->reads) && running_[0] + running_[1] < runners_) {
      ++running_[job->reads];
      job->lead = true;
    } else {
      queue_.push_back(job);
    }
  }
  if (!job->lead) {
    task::SuspendUntil(
        deadline,
        [&](task::Resume resume) {
          std::unique_lock lock(mu_);
          if (job->result || job->lead) {
            lock.unlock();
            resume();
            return;
          }
          job->resume = std::move(resume);
        },
        [this, job](task::Cut why) {
          std::unique_lock lock(mu_);
          const auto found = std::find(queue_.begin(), queue_.end(), job);
          if (found == queue_.end()) return;  // taken already: its result is on the way
          queue_.erase(found);
          if (why == task::Cut::kClientGone) {
            LogLine("postgres: request dropped: its client left while it waited for a connection");
            job->result = std::unexpected(Error::Unavailable("database unavailable: client gone"));
          } else {
            job->result = std::unexpected(DeadlinePassed("a free connection of the pool"));
          }
          task::Resume resume = std::move(job->resume);
          lock.unlock();
          if (resume) resume();
        });
  }
  if (job->lead) Lead(job);
  return std::move(*job->result);
}

void PgBatcher::Lead(const std::shared_ptr<Job>& own) {
  std::vector<std::shared_ptr<Job>> batch{own};
  std::vector<std::shared_ptr<Job>> expired;
  std::vector<Result<PgResult>> results;
  {
    auto lease = pool_.Acquire(own->deadline);
    if (!lease) {
      results.push_back(std::unexpected(std::move(lease.error())));
    } else {
      // Statements without arguments may hold several commands and cannot share a round trip.
      if (!own->call.args.empty()) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mu_);
        // A fair share of the queue among the runs that will take from it, not all of it: the
        // server runs one connection's statements one after another, so commits sent together
        // would each wait for their own log flush, while spread over the connections they share
        // flushes.
        const auto runs = static_cast<std::size_t>(std::max(running_[own->reads], 1));
        const std::size_t share = (queue_.size() + runs - 1) / runs;
        const std::size_t most = std::min(kMaxBatch, 1 + share);
        for (auto it = queue_.begin(); it != queue_.end() && batch.size() < most;) {
          const std::shared_ptr<Job>& job = *it;
          // Reads go with reads, writes with writes: a read sent with a write would wait for
          // its commit's log flush.
          if (job->call.args.empty() || job->reads != own->reads) {
            ++it;
            continue;
          }
          (job->deadline <= now ? expired : batch).push_back(job);
          it = queue_.erase(it);
        }
      }
      std::vector<PgCall> calls;
      calls.reserve(batch.size());
      task::Deadline deadline = task::kNoDeadline;
      for (const auto& job : batch) {
        calls.push_back(job->call);
        deadline = std::min(deadline, job->deadline);
      }
      results = combiner_.RunAll(*lease->operator->(), calls, deadline);
    }
    // The lease goes back here, before anyone resumes, so that the next run finds it free.
  }
  std::optional<Error> late;
  if (!expired.empty()) late = DeadlinePassed("a free connection of the pool");

  std::vector<task::Resume> resumes;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
    for (const auto& job : expired) job->result = std::unexpected(*late);
    for (std::size_t i = 1; i < batch.size(); ++i) {
      if (batch[i]->resume) resumes.push_back(std::move(batch[i]->resume));
    }
    for (const auto& job : expired) {
      if (job->resume) resumes.push_back(std::move(job->resume));
    }
    // The place goes to the first queued task whose kind has room, so that neither kind waits
    // behind the other for long when the pool is small.
    --running_[own->reads];
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      const std::shared_ptr<Job> next = *it;
      if (running_[next->reads] >= Limit(next->reads)) continue;
      queue_.erase(it);
      ++running_[next->reads];
      next->lead = true;
      if (next->resume) resumes.push_back(std::move(next->resume));
      break;
    }
  }
  // A resumed task may return at once and take its job with it: none is touched after this.
  for (task::Resume& resume : resumes) resume();
}

}  // namespace platform::sql::detail
