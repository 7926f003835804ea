#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/task/lane.h"
#include "platform/task/run_on.h"

namespace platform::task {
namespace {

TEST(Lane, RunsWorkInOrderOnItsOwnThreadAndFinishesItBeforeStopping) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  {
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

}  // namespace
}  // namespace platform::task
