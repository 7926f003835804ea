#include "platform/sql/postgres/pg_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/sql/postgres/pg_failure.h"

namespace platform::sql::detail {

PgLease::~PgLease() {
  if (conn_) pool_->GiveBack(std::move(conn_));
}

PgPool::PgPool(PgConnectPlan plan, int maxOpen, int maxIdle)
    : plan_(std::move(plan)), hung_(plan_.hosts.size()), maxOpen_(maxOpen < 1 ? 1 : maxOpen),
      maxIdle_(maxIdle < 0 ? 0 : maxIdle) {}

PgPool::~PgPool() = default;

Result<PgLease> PgPool::Acquire(task::Deadline deadline) {
  // Set once the server refused a new connection: then only one of ours is waited for, and the
  // refusal (with its SQLSTATE) is what the caller gets if none comes in time.
  std::optional<Error> refused;
  for (;;) {
    std::unique_ptr<PgConnection> conn;
    bool mayOpen = false;
    // Takes an idle connection or a free place; false when there is neither.
    auto take = [&] {
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
        return true;
      }
      if (!refused && open_ < maxOpen_) {
        ++open_;
        mayOpen = true;
        return true;
      }
      return false;
    };
    bool taken;
    {
      std::lock_guard lock(mu_);
      taken = take();
    }
    if (!taken) {
      auto waiter = std::make_shared<Waiter>();
      waiter->connOnly = refused.has_value();
      task::SuspendUntil(
          deadline,
          [&](task::Resume resume) {
            std::unique_lock lock(mu_);
            // Something may have been given back since the first look.
            if (take()) {
              lock.unlock();
              resume();
              return;
            }
            waiter->resume = std::move(resume);
            waiters_.push_back(waiter);
          },
          [this, waiter](task::Cut why) {
            std::unique_lock lock(mu_);
            const auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
            if (found == waiters_.end()) return;  // handed something already
            waiters_.erase(found);
            waiter->cut = why;
            task::Resume resume = std::move(waiter->resume);
            lock.unlock();
            resume();
          });
      if (waiter->cut) {
        if (refused) return std::unexpected(std::move(*refused));
        if (*waiter->cut == task::Cut::kClientGone) {
          LogLine("postgres: request dropped: its client left while it waited for a connection");
          return std::unexpected(Error::Unavailable("database unavailable: client gone"));
        }
        return std::unexpected(DeadlinePassed("a free connection of the pool"));
      }
      if (waiter->conn) conn = std::move(waiter->conn);
      if (waiter->mayOpen) mayOpen = true;
    }
    if (conn) {
      if (conn->StillGood()) return PgLease(this, std::move(conn));
      conn.reset();  // its place is ours to open a fresh one
    }
    auto opened = PgConnection::Open(plan_, hung_, deadline);
    if (opened) {
      auto fresh = std::make_unique<PgConnection>(std::move(*opened));
      if (check_) {
        if (auto checked = check_(*fresh, deadline); !checked) {
          fresh.reset();
          FreePlace();
          return std::unexpected(std::move(checked.error()));
        }
      }
      return PgLease(this, std::move(fresh));
    }
    if (opened.error().tooManyConnections && std::chrono::steady_clock::now() < deadline) {
      std::unique_lock lock(mu_);
      if (open_ > 1) {
        // Others are open: give the place up (to nobody, the server would refuse it too) and
        // wait for one of them.
        --open_;
        refused = std::move(opened.error().error);
        continue;
      }
    }
    FreePlace();
    return std::unexpected(std::move(opened.error().error));
  }
}

void PgPool::GiveBack(std::unique_ptr<PgConnection> conn) {
  if (conn->Broken()) {
    conn.reset();
    FreePlace();
    return;
  }
  std::unique_lock lock(mu_);
  if (HandToWaiter(lock, conn)) return;
  if (static_cast<int>(idle_.size()) < maxIdle_) {
    idle_.push_back(std::move(conn));
    return;
  }
  --open_;
  lock.unlock();
  conn.reset();
}

void PgPool::FreePlace() {
  std::unique_lock lock(mu_);
  std::unique_ptr<PgConnection> none;
  if (!HandToWaiter(lock, none)) --open_;
}

bool PgPool::HandToWaiter(std::unique_lock<std::mutex>& lock, std::unique_ptr<PgConnection>& conn) {
  auto next = waiters_.begin();
  // A place goes only to a waiter that may open one.
  if (!conn) {
    while (next != waiters_.end() && (*next)->connOnly) ++next;
  }
  if (next == waiters_.end()) return false;
  const std::shared_ptr<Waiter> waiter = *next;
  waiters_.erase(next);
  if (conn) {
    waiter->conn = std::move(conn);
  } else {
    waiter->mayOpen = true;
  }
  // The waiter may be gone as soon as it resumes: take the Resume out first.
  task::Resume resume = std::move(waiter->resume);
  lock.unlock();
  resume();
  return true;
}

PoolStats PgPool::Stats() const {
  std::lock_guard lock(mu_);
  const int idle = static_cast<int>(idle_.size());
  return PoolStats{open_, idle, open_ - idle, static_cast<int>(waiters_.size())};
}

}  // namespace platform::sql::detail
