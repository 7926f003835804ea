/*
 * Observes known durations and checks the histogram's snapshot, alone and under several threads,
 * then checks the text written for a counter and a gauge.
 */
#include "platform/metrics/histogram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/metrics/exposition.h"

namespace platform::metrics {
namespace {

using namespace std::chrono_literals;

TEST(DurationHistogram, ABoundCountsInItsOwnBucketAndBucketsAreCumulative) {
  // In seconds, while observations are durations. Two bounds give three buckets, the last one
  // without an upper limit.
  constexpr double bounds[] = {0.001, 0.01};
  DurationHistogram h(bounds);
  for (const auto d : {0ns, std::chrono::nanoseconds(1ms), std::chrono::nanoseconds(1ms + 1ns),
                       std::chrono::nanoseconds(10ms), std::chrono::nanoseconds(2s)})
    h.Observe(d);
  const auto s = h.Snapshot();
  ASSERT_EQ(s.bucket.size(), 3u);
  EXPECT_EQ(s.bucket[0].cumulative_count, 2u);  // 0 and exactly 1 ms
  // The two from the first bucket plus 1 ms + 1 ns and exactly 10 ms.
  EXPECT_EQ(s.bucket[1].cumulative_count, 4u);
  EXPECT_EQ(s.bucket[2].cumulative_count, 5u);
  EXPECT_TRUE(std::isinf(s.bucket[2].upper_bound));
  EXPECT_EQ(s.sample_count, 5u);
  EXPECT_DOUBLE_EQ(s.sample_sum, 2.012000001);
}

TEST(DurationHistogram, ThreadsObservingAtOnceLoseNothing) {
  DurationHistogram h(kLatencyBounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) h.Observe(std::chrono::microseconds(i));
    });
  // All threads must be done before the snapshot, or the total of 4 * 10000 could not be expected.
  for (auto& t : threads) t.join();
  EXPECT_EQ(h.Snapshot().sample_count, 40000u);
}

TEST(Exposition, CountersAndGaugesInTheTextFormat) {
  auto c = Family("x_total", "Things.", prometheus::MetricType::Counter);
  // Quote, backslash and newline are the characters that need escaping in a label value.
  AddSample(c, 3, {{"kind", "a\"b\\c\nd"}});
  auto g = Family("y", "Level.", prometheus::MetricType::Gauge);
  AddSample(g, 1.5);
  EXPECT_EQ(Text({c, g}),
            "# HELP x_total Things.\n# TYPE x_total counter\nx_total{kind=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP y Level.\n# TYPE y gauge\ny 1.5\n");
}

}  // namespace
}  // namespace platform::metrics
