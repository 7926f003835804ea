/*
 * Makes a task wait or, when the thread has no suspender, the thread itself: the waits look at
 * CurrentSuspender first and otherwise block on a promise or in poll. RunOn is built on Suspend
 * and so needs no branch of its own.
 */
#include "platform/task/suspend.h"

#include <poll.h>

#include <cerrno>
#include <future>
#include <memory>
#include <utility>

namespace platform::task {

Suspender*& CurrentSuspender() {
  thread_local Suspender* current = nullptr;
  return current;
}

void Suspend(std::move_only_function<void(Resume)> start) {
  if (Suspender* suspender = CurrentSuspender()) {
    suspender->Suspend(std::move(start));
    return;
  }
  // Shared: the resuming thread may still be inside set_value when the waiter returns.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  start([done] { done->set_value(); });
  finished.wait();
}

void SuspendUntil(Deadline deadline, std::move_only_function<void(Resume)> start,
                  std::move_only_function<void(Cut)> cut) {
  if (Suspender* suspender = CurrentSuspender()) {
    suspender->SuspendUntil(deadline, std::move(start), std::move(cut));
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  start([done] { done->set_value(); });
  if (deadline != kNoDeadline &&
      finished.wait_until(deadline) == std::future_status::timeout) {
    // Cutting does not end the wait: `cut` has to see that the Resume is called, and the wait
    // below lasts until then.
    cut(Cut::kDeadline);
  }
  finished.wait();
}

void RunOn(Lane& lane, std::move_only_function<void()> work) {
  // `lane` and `work` can be captured by reference, because Suspend returns only after resume(),
  // which follows work().
  Suspend([&lane, &work](Resume resume) {
    lane.Post([&work, resume = std::move(resume)]() mutable {
      work();
      resume();
    });
  });
}

bool WaitReady(int fd, bool forWriting) {
  return WaitReadyUntil(fd, forWriting, kNoDeadline) == Ready::kReady;
}

Ready WaitReadyUntil(Watched& watched, int fd, bool forWriting, Deadline deadline) {
  if (Suspender* suspender = CurrentSuspender()) {
    return suspender->WaitReady(watched, fd, forWriting, deadline);
  }
  return WaitReadyUntil(fd, forWriting, deadline);
}

Ready WaitReadyUntil(int fd, bool forWriting, Deadline deadline) {
  if (Suspender* suspender = CurrentSuspender()) {
    return suspender->WaitReady(fd, forWriting, deadline);
  }
  pollfd p{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
  for (;;) {
    int timeout = -1;
    if (deadline != kNoDeadline) {
      // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning on 0. The cap of 1 <<
      // 30 keeps the value within poll's int.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      timeout = left.count() <= 0 ? 0 : left.count() > 1 << 30 ? 1 << 30
                                                               : static_cast<int>(left.count());
    }
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return Ready::kReady;
    // A capped poll can end before the deadline; the loop then works out what is left.
    if (n == 0 && deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) {
      return Ready::kTimedOut;
    }
    if (n < 0 && errno != EINTR) return Ready::kFailed;
  }
}

}  // namespace platform::task
