/*
 * Exercises Lane and the waiting functions from an ordinary test thread, where CurrentSuspender()
 * is null and each wait therefore blocks the caller. Work, resumes and pipe writes come from a
 * second thread after a short sleep, so a call that returned too early would show up in the value
 * checked next. The deadline tests instead let time run out or pass a deadline already gone.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/task/lane.h"
#include "platform/task/suspend.h"

namespace platform::task {
namespace {

TEST(Lane, RunsWorkInOrderOnItsOwnThreadAndFinishesItBeforeStopping) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  {
    // Leaving this scope destroys the lane, which finishes all 100 posts first. The vectors can
    // then be read without a lock.
    Lane lane;
    for (int i = 0; i < 100; ++i) {
      lane.Post([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(RunOn, WithoutASuspenderBlocksTheCallerUntilTheWorkIsDone) {
  Lane lane;
  ASSERT_EQ(CurrentSuspender(), nullptr);
  int value = 0;
  RunOn(lane, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    value = 42;
  });
  EXPECT_EQ(value, 42);
}

TEST(Suspend, WithoutASuspenderBlocksUntilResumedFromAnotherThread) {
  std::thread resumer;
  bool resumed = false;
  // The callback only hands the resume to another thread and returns; Suspend itself stays blocked
  // until that thread calls it.
  Suspend([&](Resume resume) {
    resumer = std::thread([&, resume = std::move(resume)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      resumed = true;
      resume();
    });
  });
  EXPECT_TRUE(resumed);
  resumer.join();
}

TEST(WaitReady, WithoutASuspenderPollsTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // True asks for writability, which an empty pipe has at once; false, used below, asks for
  // readability and has to wait for the byte.
  EXPECT_TRUE(WaitReady(fds[1], true));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::write(fds[1], "x", 1), 1);
  });
  EXPECT_TRUE(WaitReady(fds[0], false));
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WaitReadyUntil, WithoutASuspenderGivesUpAtTheDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitReadyUntil(fds[0], false, start + std::chrono::milliseconds(50)), Ready::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  // The deadline is at least 50 ms old here, yet the byte just written makes the result kReady.
  EXPECT_EQ(WaitReadyUntil(fds[0], false, start), Ready::kReady);  // ready wins over the past
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SuspendUntil, WithoutASuspenderCutsAtTheDeadlineAndTheCutResumes) {
  // Holds the resume that nobody calls in time, so the cut handler has to call it.
  Resume kept;
  int cuts = 0;
  SuspendUntil(
      std::chrono::steady_clock::now() + std::chrono::milliseconds(20),
      [&](Resume resume) { kept = std::move(resume); },
      [&](Cut why) {
        EXPECT_EQ(why, Cut::kDeadline);
        ++cuts;
        // Empties kept before the call, so the same resume cannot be used twice.
        std::exchange(kept, nullptr)();
      });
  EXPECT_EQ(cuts, 1);
  // Resumed in time: no cut.
  SuspendUntil(
      kNoDeadline, [](Resume resume) { resume(); }, [&](Cut) { ++cuts; });
  EXPECT_EQ(cuts, 1);
}

}  // namespace
}  // namespace platform::task
