#include "platform/sql/postgres/pg_pool.h"

#include <utility>

namespace platform::sql::detail {

PgLease::~PgLease() {
  if (conn_) pool_->GiveBack(std::move(conn_));
}

PgPool::PgPool(std::string url, int maxOpen, int maxIdle)
    : url_(std::move(url)), maxOpen_(maxOpen < 1 ? 1 : maxOpen),
      maxIdle_(maxIdle < 0 ? 0 : maxIdle) {}

PgPool::~PgPool() = default;

Result<PgLease> PgPool::Acquire() {
  std::unique_ptr<PgConnection> conn;
  bool mayOpen = false;
  // Takes an idle connection or a free place; false when there is neither.
  auto take = [&] {
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
      return true;
    }
    if (open_ < maxOpen_) {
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
    Waiter waiter;
    task::Suspend([&](task::Resume resume) {
      std::unique_lock lock(mu_);
      // Something may have been given back since the first look.
      if (take()) {
        lock.unlock();
        resume();
        return;
      }
      waiter.resume = std::move(resume);
      waiters_.push_back(&waiter);
    });
    if (waiter.conn) conn = std::move(waiter.conn);
    if (waiter.mayOpen) mayOpen = true;
  }
  if (conn) {
    if (conn->StillGood()) return PgLease(this, std::move(conn));
    conn.reset();  // its place is ours to open a fresh one
  }
  auto opened = PgConnection::Open(url_);
  if (opened) return PgLease(this, std::make_unique<PgConnection>(std::move(*opened)));
  FreePlace();
  return std::unexpected(std::move(opened.error()));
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
  if (waiters_.empty()) return false;
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  if (conn) {
    waiter->conn = std::move(conn);
  } else {
    waiter->mayOpen = true;
  }
  // The waiter's frame may be gone as soon as it resumes: take the Resume out first.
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
