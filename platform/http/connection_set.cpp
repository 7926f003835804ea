#include "platform/http/connection_set.h"

#include <sys/socket.h>

namespace platform::http::detail {

void ConnectionSet::Opened() {
  std::lock_guard lock(mu_);
  ++open_;
}

void ConnectionSet::Closed() {
  std::lock_guard lock(mu_);
  if (--open_ == 0) empty_.notify_all();
}

bool ConnectionSet::EnterIdle(Idle& idle, int fd) {
  std::lock_guard lock(mu_);
  if (draining_.load(std::memory_order_relaxed)) return false;
  if (idle_.next == nullptr) idle_.next = idle_.prev = &idle_;
  idle.fd = fd;
  idle.prev = &idle_;
  idle.next = idle_.next;
  idle_.next->prev = &idle;
  idle_.next = &idle;
  return true;
}

bool ConnectionSet::LeaveIdle(Idle& idle) {
  std::lock_guard lock(mu_);
  if (idle.next == nullptr) return idle.shut;
  idle.prev->next = idle.next;
  idle.next->prev = idle.prev;
  idle.prev = idle.next = nullptr;
  return idle.shut;
}

bool ConnectionSet::Draining() const { return draining_.load(std::memory_order_acquire); }

void ConnectionSet::StartDrain() {
  std::lock_guard lock(mu_);
  if (draining_.load(std::memory_order_relaxed)) return;
  draining_.store(true, std::memory_order_release);
  if (idle_.next == nullptr) return;
  // The owners are parked in a read of these descriptors and close them only after LeaveIdle,
  // which waits for this lock: each is still theirs. The read then ends, after any bytes that
  // already arrived.
  for (Idle* i = idle_.next; i != &idle_; i = i->next) {
    ::shutdown(i->fd, SHUT_RD);
    i->shut = true;
  }
}

bool ConnectionSet::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return empty_.wait_until(lock, deadline, [this] { return open_ == 0; });
}

std::size_t ConnectionSet::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace platform::http::detail
