#pragma once

#include <functional>

#include "platform/task/lane.h"

namespace platform::task {

// Something that can park the task running on the current thread (a connection's coroutine, say)
// while work runs elsewhere, so that the thread serves other tasks meanwhile.
class Suspender {
 public:
  virtual ~Suspender() = default;
  // Posts `work` to `lane` and returns once it has run; the current task waits parked.
  virtual void RunOn(Lane& lane, std::move_only_function<void()> work) = 0;
};

// The suspender of the task now running on this thread, or nullptr. A scheduler sets it each time
// it resumes a task on a thread, and clears it before the task gives the thread up.
Suspender*& CurrentSuspender();

// Runs `work` on `lane` and returns when it is done. Inside a task with a suspender the task is
// parked, not its thread; elsewhere the calling thread blocks.
void RunOn(Lane& lane, std::move_only_function<void()> work);

}  // namespace platform::task
