#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <atomic>

namespace platform::http::detail {

// The open connections of one server, counted so that the server can be drained: once draining,
// a connection closes after its current reply, and one waiting idle for its next request is
// woken with the end of its input (buffered bytes are still read first). Thread-safe.
class ConnectionSet {
 public:
  // A connection's place in the list of those waiting idle; it is linked in, not allocated, so
  // that going idle costs no memory.
  struct Idle {
    int fd = -1;
    bool shut = false;  // the drain ended its input
    Idle* prev = nullptr;
    Idle* next = nullptr;
  };

  void Opened();
  void Closed();

  // A connection starts waiting for a request on `fd`; false when draining, and then it must
  // close instead. Until LeaveIdle, `fd` must stay open.
  bool EnterIdle(Idle& idle, int fd);
  // True when the drain has ended the input of `fd` meanwhile: a request that arrived just before
  // is served, but the end of the input no longer means the client left.
  bool LeaveIdle(Idle& idle);

  bool Draining() const;
  void StartDrain();
  // Waits until every connection has closed, or until `deadline`; true when none is left.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);
  std::size_t Open() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable empty_;
  std::size_t open_ = 0;
  std::atomic<bool> draining_ = false;  // set under mu_, read without it
  Idle idle_;  // the head of a circular list
};

}  // namespace platform::http::detail
