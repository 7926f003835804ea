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

void RunOn(Lane& lane, std::move_only_function<void()> work) {
  Suspend([&lane, &work](Resume resume) {
    lane.Post([&work, resume = std::move(resume)]() mutable {
      work();
      resume();
    });
  });
}

bool WaitReady(int fd, bool forWriting) {
  if (Suspender* suspender = CurrentSuspender()) return suspender->WaitReady(fd, forWriting);
  pollfd p{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace platform::task
