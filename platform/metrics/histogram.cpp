/*
 * Counts durations in separate, non-cumulative buckets and adds them up only when a snapshot is
 * taken, which keeps each observation down to one bucket and the sum.
 */
#include "platform/metrics/histogram.h"

#include <algorithm>
#include <limits>

namespace platform::metrics {

DurationHistogram::DurationHistogram(std::span<const double> boundsSeconds)
    : bounds_(boundsSeconds.begin(), boundsSeconds.end()),
      counts_(new std::atomic<std::uint64_t>[boundsSeconds.size() + 1]) {
  for (const double b : bounds_) boundsNs_.push_back(static_cast<std::int64_t>(b * 1e9));
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i] = 0;
}

void DurationHistogram::Observe(std::chrono::nanoseconds elapsed) {
  // A negative duration counts as zero; cast to unsigned it would add a huge number to the sum.
  const std::int64_t ns = std::max<std::int64_t>(elapsed.count(), 0);
  // A bucket counts the observations at most its bound.
  const auto at = std::lower_bound(boundsNs_.begin(), boundsNs_.end(), ns) - boundsNs_.begin();
  // With kLatencyBounds, 3 ms falls in slot 3 (up to 5 ms), and anything over 10 s gets index 14,
  // the extra +Inf slot.
  counts_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

prometheus::ClientMetric::Histogram DurationHistogram::Snapshot() const {
  prometheus::ClientMetric::Histogram h;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    h.bucket.push_back({cumulative, i < bounds_.size() ? bounds_[i]
                                                       : std::numeric_limits<double>::infinity()});
  }
  // Taken from the same loads as the buckets, so it equals the +Inf bucket even while other
  // threads observe.
  h.sample_count = cumulative;
  h.sample_sum = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return h;
}

}  // namespace platform::metrics
