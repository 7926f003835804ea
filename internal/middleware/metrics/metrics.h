#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <prometheus/metric_family.h>

#include "platform/http/handler.h"
#include "platform/metrics/histogram.h"

namespace metrics {

// Requests answered by the service's handlers, by route, method and status, and their latency by
// route. Counting is lock-free. Labels carry no request data beyond the fixed sets below: route
// "/users", "/users/" (and the paths below it) or "other"; method GET, POST, PUT, DELETE, HEAD,
// OPTIONS, PATCH or "other"; the status code.
class RequestMetrics {
 public:
  RequestMetrics();
  void Record(const platform::http::Request& r, int status, std::chrono::nanoseconds elapsed);
  // users_http_requests_total and users_http_request_duration_seconds as of now.
  std::vector<prometheus::MetricFamily> Families() const;

  static constexpr int kRoutes = 3;
  static constexpr int kMethods = 8;
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatuses = 500;  // 100 to 599

 private:
  std::array<std::atomic<std::uint64_t>, kRoutes * kMethods * kStatuses> counts_;
  std::array<std::unique_ptr<platform::metrics::DurationHistogram>, kRoutes> latency_;
};

// Wraps `next` so that each request it answers is recorded in `metrics` (which must outlive it).
platform::http::Handler MetricsMiddleware(platform::http::Handler next, RequestMetrics& metrics);

}  // namespace metrics
