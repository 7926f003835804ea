/*
 * Hands work to a lane and waits for it, through the current task's suspender if there is one,
 * otherwise by blocking on a promise.
 */
#include "platform/task/run_on.h"

#include <future>
#include <utility>

namespace platform::task {

Suspender*& CurrentSuspender() {
  thread_local Suspender* current = nullptr;
  return current;
}

void RunOn(Lane& lane, std::move_only_function<void()> work) {
  if (Suspender* suspender = CurrentSuspender()) {
    suspender->RunOn(lane, std::move(work));
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  lane.Post([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

}  // namespace platform::task
