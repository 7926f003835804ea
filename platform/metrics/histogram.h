#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <prometheus/client_metric.h>

namespace platform::metrics {

// A histogram of durations that any number of threads feed at once without a lock: an
// observation is two relaxed atomic additions. The bucket bounds are fixed at construction.
class DurationHistogram {
 public:
  // Upper bounds of the buckets in seconds, ascending; the +Inf bucket is added.
  explicit DurationHistogram(std::span<const double> boundsSeconds);

  void Observe(std::chrono::nanoseconds elapsed);
  // Cumulative buckets, count and sum as of now; the count is the +Inf bucket's.
  prometheus::ClientMetric::Histogram Snapshot() const;

 private:
  std::vector<double> bounds_;          // seconds
  std::vector<std::int64_t> boundsNs_;  // the same in nanoseconds
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, the last is +Inf
  std::atomic<std::uint64_t> sumNs_{0};
};

// Bounds for request latencies: 0.5 ms to 10 s.
inline constexpr double kLatencyBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};

}  // namespace platform::metrics
