#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/task/lane.h"

namespace platform::task {

// Resumes a parked task. Call it exactly once, from any thread.
using Resume = std::move_only_function<void()>;

// When a wait gives up; kNoDeadline never comes.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// How a wait for a descriptor ended.
enum class Ready { kReady, kFailed, kTimedOut };

// Why a parked task is told to stop waiting before it was resumed.
enum class Cut { kDeadline, kClientGone };

// A descriptor that tasks wait on again and again, such as a database connection's socket. A
// suspender may keep it registered with its event loop from one wait to the next, which spares
// each wait registering it anew. The owner calls Forget (or destroys this) once done with the
// descriptor; it may have been closed before that (libpq closes a lost connection's socket
// itself), and its number taken by another descriptor meanwhile, which Forget leaves alone.
class Watched {
 public:
  // What a suspender keeps between waits; its destructor unregisters the descriptor.
  class Registration {
   public:
    virtual ~Registration() = default;
  };

  Watched() = default;
  Watched(Watched&&) noexcept = default;
  Watched& operator=(Watched&&) noexcept = default;
  void Forget() { registration.reset(); }

  std::unique_ptr<Registration> registration;
};

// Something that can park the task running on the current thread (a connection's coroutine, say)
// so that the thread serves other tasks meanwhile.
class Suspender {
 public:
  virtual ~Suspender() = default;
  // Parks the current task, hands `start` the task's Resume, and returns once it has been called.
  virtual void Suspend(std::move_only_function<void(Resume)> start) = 0;
  // As Suspend; but when `deadline` passes, or the task's client goes away, before the task has
  // been resumed, calls `cut` once (from any thread), which must then see that the Resume is
  // called (or learn that it already was).
  virtual void SuspendUntil(Deadline deadline, std::move_only_function<void(Resume)> start,
                            std::move_only_function<void(Cut)> cut) = 0;
  // Parks the current task until the descriptor `fd` is ready for reading (or for writing), has
  // an error pending, or `deadline` passes.
  virtual Ready WaitReady(int fd, bool forWriting, Deadline deadline) = 0;
  // The same for a descriptor that stays open between waits: it may be left registered in
  // `watched`.
  virtual Ready WaitReady(Watched& watched, int fd, bool forWriting, Deadline deadline) {
    (void)watched;
    return WaitReady(fd, forWriting, deadline);
  }
};

// The suspender of the task now running on this thread, or nullptr. A scheduler sets it each time
// it resumes a task on a thread, and clears it before the task gives the thread up.
Suspender*& CurrentSuspender();

// Parks the current task (or, without a suspender, blocks the thread), hands `start` its Resume,
// and returns once that has been called.
void Suspend(std::move_only_function<void(Resume)> start);

// Suspend with a deadline, see Suspender::SuspendUntil. Without a suspender the thread blocks and
// only the deadline cuts the wait.
void SuspendUntil(Deadline deadline, std::move_only_function<void(Resume)> start,
                  std::move_only_function<void(Cut)> cut);

// Runs `work` on `lane` and returns when it is done; the caller waits as in Suspend.
void RunOn(Lane& lane, std::move_only_function<void()> work);

// Waits until `fd` is ready for reading (or writing) or has an error pending; the task is parked,
// or without a suspender the thread blocks in poll. False when the wait itself failed.
bool WaitReady(int fd, bool forWriting);
// The same, giving up at `deadline`.
Ready WaitReadyUntil(int fd, bool forWriting, Deadline deadline);
// The same for a descriptor that stays open between waits (see Watched).
Ready WaitReadyUntil(Watched& watched, int fd, bool forWriting, Deadline deadline);

}  // namespace platform::task
