#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "platform/sql/error.h"
#include "platform/sql/postgres/pg_combiner.h"
#include "platform/sql/postgres/pg_connection.h"
#include "platform/sql/postgres/pg_pool.h"
#include "platform/sql/values.h"
#include "platform/task/suspend.h"

namespace platform::sql::detail {

// Runs statements on a pool's connections. While every connection is busy, statements queue; the
// next run to start takes its share of the queued ones of its kind (reads, or writes) with it, up
// to kMaxBatch, and sends them together on its connection (PgConnection::RunAll), those of a
// combinable statement as one (PgCombiner): under load the server gets many statements per round
// trip instead of one, and each waiting task is resumed with its own result.
//
// Sharing keeps each call's own promise. A run is driven by the task of its latest deadline (the
// one that started it hands it on), so that it waits for the server as long as any of its calls
// may; its own statement goes last. Every other call is answered as soon as its own result has
// come, at its own deadline at the latest, and a write is never applied after that
// (PgCall::bounded). No call is told "timed out" before its deadline. Calls that must run again
// on their own (PgCombiner) form a run of their own on the same connection, driven by the task
// of their latest deadline.
class PgBatcher {
 public:
  static constexpr std::size_t kMaxBatch = 32;
  // Reads start a run of their own only while fewer read runs than kReadRunners hold a
  // connection, or fewer than kMostReadRunners while a whole batch of reads waits (more than the
  // runs under way take, as when the server is far away); writes while fewer write runs than
  // kWriteRunners do. Beyond it they queue for the next run of their kind. Each run carries many
  // statements in one round trip, those of a combinable statement as one, so a few runs with
  // many statements each cost both processes fewer wake-ups, and the server fewer commits, than
  // many runs with few: on two cores shared with the server, fetches two runs at a time came a
  // quarter faster than four at a time, each costing the server less than half the CPU.
  static constexpr int kReadRunners = 2;
  static constexpr int kMostReadRunners = 4;
  static constexpr int kWriteRunners = 2;

  // `runners`: how many runs may hold a connection at once (the pool's bound); `maxBatch`: how
  // many statements a run takes at most.
  PgBatcher(PgPool& pool, int runners, std::size_t maxBatch = kMaxBatch)
      : pool_(pool), runners_(runners < 1 ? 1 : runners), maxBatch_(maxBatch < 1 ? 1 : maxBatch) {}
  PgBatcher(const PgBatcher&) = delete;
  PgBatcher& operator=(const PgBatcher&) = delete;

  // As PgConnection::Run, on a connection of the pool. The deadline covers the wait in the queue
  // too: a statement still queued when it passes, or when the task's client leaves, is not sent.
  // With RequireReplayed, `replayed` is how far the server must have replayed the primary's WAL
  // (bytes from 0/0) for the statement to be served, and `seen`, when given, is set to a bound on
  // what the statement could see: every transaction it saw ended has a smaller id.
  Result<PgResult> Run(std::string_view sql, std::span<const Arg> args, task::Deadline deadline,
                       std::uint64_t replayed = 0, std::uint64_t* seen = nullptr);

  // For a pool whose server is a standby: each run of reads is served only once the server has
  // replayed as far as the furthest its reads need (PgConnection::Replayed), waiting a little
  // for it; otherwise they fail with Behind(). Behind the reads one statement asks how far their
  // snapshots could reach (`seen` of Run); they are answered when it has. Call before the first
  // statement.
  void RequireReplayed() { requireReplayed_ = true; }
  // Starts a run no sooner than `spacing` after the one before started, so that the statements
  // that come meanwhile share it: fewer, larger runs for at most that much more wait. Call
  // before the first statement.
  void SpaceRuns(std::chrono::microseconds spacing) { spacing_ = spacing; }
  // The position a run last needed, and how far the server had replayed when last asked (0
  // before, or when it is no standby).
  std::uint64_t LastPosition() const { return lastPosition_.load(std::memory_order_relaxed); }
  std::uint64_t LastReplayed() const { return lastReplayed_.load(std::memory_order_relaxed); }
  // See PgCombiner::Add.
  void Combine(std::string_view single, std::string_view combined, Combining how) {
    combiner_.Add(single, combined, how);
  }

 private:
  struct Job;
  struct Batch;
  // Parks the task of `job` until it is to lead, or has its answer, or its deadline passes.
  void Wait(const std::shared_ptr<Job>& job);
  // Starts a run for `own`: a connection, a share of the queue; drives it or hands it on.
  void Lead(const std::shared_ptr<Job>& own);
  // Runs `batch` (which holds `driver`), answers its calls, hands the run's place on.
  void Drive(Batch& batch, std::shared_ptr<Job> driver);
  // Delivers a call's result with the bound of Run's `seen` (0 when none was asked).
  using SeenDeliver = std::function<void(std::size_t, Result<PgResult>, std::uint64_t seen)>;
  // The calls of a run of reads, behind the check that the standby has replayed `need`, before
  // the statement that bounds what they saw.
  std::vector<PgAgain> RunReplayed(PgConnection& connection, std::span<const PgCall> calls,
                                   std::uint64_t need, task::Deadline deadline,
                                   const SeenDeliver& deliver, bool combine);
  // With mu_ held: gives `job` its result; the resume to call, if it is to be resumed now.
  task::Resume Answer(Job& job, Result<PgResult> result);
  // With mu_ held: one run of kind `reads` ended; the resume of the queued task that starts the
  // next, if any.
  task::Resume EndRun(bool reads);

  // With mu_ held: whether a statement of kind `reads` may start a run now.
  bool MayStart(bool reads) const {
    if (running_.reads + running_.writes >= runners_) return false;
    if (!reads) return running_.writes < kWriteRunners;
    return running_.reads < kReadRunners ||
           (running_.reads < kMostReadRunners && static_cast<std::size_t>(queued_.reads) >= maxBatch_);
  }
  // With mu_ held: queue_ and the counts of what it holds.
  void Enqueue(const std::shared_ptr<Job>& job);
  std::deque<std::shared_ptr<Job>>::iterator Dequeue(std::deque<std::shared_ptr<Job>>::iterator it);

  PgPool& pool_;
  const int runners_;
  const std::size_t maxBatch_;
  PgCombiner combiner_;
  std::mutex mu_;  // guards the fields below, and the jobs' results and resumes
  // The runs holding a connection, of each kind.
  struct Running {
    int reads = 0, writes = 0;
    int& Of(bool reading) { return reading ? reads : writes; }
  } running_;
  std::deque<std::shared_ptr<Job>> queue_;
  Running queued_;  // the statements queue_ holds, of each kind
  bool requireReplayed_ = false;
  std::chrono::microseconds spacing_{0};
  std::atomic<std::chrono::steady_clock::rep> lastStart_{0};
  std::atomic<std::uint64_t> lastPosition_{0};
  std::atomic<std::uint64_t> lastReplayed_{0};
};

}  // namespace platform::sql::detail
