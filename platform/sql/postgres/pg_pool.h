#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/driver.h"
#include "platform/sql/error.h"
#include "platform/sql/postgres/pg_connection.h"
#include "platform/task/suspend.h"

namespace platform::sql::detail {

class PgPool;

// A connection borrowed from a PgPool; given back when destroyed.
class PgLease {
 public:
  PgLease(PgPool* pool, std::unique_ptr<PgConnection> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  PgLease(PgLease&&) = default;
  PgLease& operator=(PgLease&&) = delete;
  ~PgLease();
  PgConnection* operator->() const { return conn_.get(); }

 private:
  PgPool* pool_;
  std::unique_ptr<PgConnection> conn_;
};

// Connections to one database: at most maxOpen open at once, at most maxIdle of them kept idle,
// opened when needed. A task that finds every connection in use is parked (task::SuspendUntil)
// until one is given back, its deadline passes or its client leaves; a lost connection is dropped
// and its place goes to a fresh one. When the server refuses a new connection for having too many
// while this pool holds others, the task waits for one of those instead.
class PgPool {
 public:
  PgPool(PgConnectPlan plan, int maxOpen, int maxIdle);
  // No lease may outlive the pool.
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  Result<PgLease> Acquire(task::Deadline deadline);
  PoolStats Stats() const;

  // Each new connection passes `check` before its first use; one that fails it is closed, and the
  // Acquire that opened it fails with the check's error. Call before the first Acquire.
  using Check = std::function<Result<void>(PgConnection&, task::Deadline)>;
  void CheckNewConnections(Check check) { check_ = std::move(check); }

 private:
  friend class PgLease;
  // A parked Acquire: handed a connection, or the right to open one (counted in open_ already),
  // or cut off.
  struct Waiter {
    task::Resume resume;
    std::unique_ptr<PgConnection> conn;
    bool mayOpen = false;
    bool connOnly = false;  // the server refused new connections: wait for one of ours
    std::optional<task::Cut> cut;
  };

  void GiveBack(std::unique_ptr<PgConnection> conn);
  // A connection counted in open_ is gone: its place goes to a waiter or is freed.
  void FreePlace();
  // With mu_ held by `lock`: hands `conn` (or, when null, the right to open one) to the first
  // waiter, unlocks and resumes it. False, still locked, when nobody waits.
  bool HandToWaiter(std::unique_lock<std::mutex>& lock, std::unique_ptr<PgConnection>& conn);

  const PgConnectPlan plan_;
  PgHungHosts hung_;  // shared by every connect of the pool
  const int maxOpen_;
  const int maxIdle_;
  Check check_;
  mutable std::mutex mu_;  // guards the fields below; never held across a wait or a server call
  int open_ = 0;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace platform::sql::detail
