#include "platform/sql/sqlite/sqlite_turns.h"

#include <utility>

namespace platform::sql {

void Turns::BeginRead() {
  std::uint32_t s = state_.load(std::memory_order_relaxed);
  while ((s & kWriter) == 0) {
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  // A write holds or awaits its turn. Deciding under the mutex that EndWrite takes means the
  // read is either admitted here or parked before the write hands the turn back.
  task::Suspend([this](task::Resume resume) {
    std::unique_lock lock(mu_);
    std::uint32_t now = state_.load(std::memory_order_relaxed);
    while ((now & kWriter) == 0) {
      if (state_.compare_exchange_weak(now, now + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        lock.unlock();
        resume();
        return;
      }
    }
    parked_.push_back(std::move(resume));
  });
}

void Turns::EndRead() {
  if (state_.fetch_sub(1, std::memory_order_release) - 1 == kWriter) state_.notify_one();
}

void Turns::BeginWrite() {
  std::uint32_t s = state_.fetch_or(kWriter, std::memory_order_acquire) | kWriter;
  while (s != kWriter) {
    state_.wait(s, std::memory_order_acquire);
    s = state_.load(std::memory_order_acquire);
  }
}

void Turns::EndWrite() {
  std::vector<task::Resume> admitted;
  {
    std::lock_guard lock(mu_);
    admitted.swap(parked_);
    // The parked reads are counted in before the writer's bit goes, so the next write waits
    // for them.
    state_.store(static_cast<std::uint32_t>(admitted.size()), std::memory_order_release);
  }
  for (task::Resume& resume : admitted) resume();
}

std::size_t Turns::Parked() {
  std::lock_guard lock(mu_);
  return parked_.size();
}

}  // namespace platform::sql
