/*
 * Runs posted work on one thread: Post queues it under the mutex and wakes Loop, which takes it
 * from the front.
 */
#include "platform/task/lane.h"

#include <utility>

namespace platform::task {

Lane::Lane() : thread_([this] { Loop(); }) {}

Lane::~Lane() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void Lane::Post(std::move_only_function<void()> work) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
}

void Lane::Loop() {
  for (;;) {
    std::move_only_function<void()> work;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Empty here means stopping, so work posted earlier has already run.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Outside the lock, so work may post.
    work();
  }
}

}  // namespace platform::task
