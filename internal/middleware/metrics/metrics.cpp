/*
 * Counts and times requests as they pass through a wrapped handler. The middleware hands `next` a
 * writer that notes the status, then passes status and elapsed time to Record, which files them
 * under small route and method indexes. Families later turns the same indexes back into label
 * text, so the name tables, RouteOf, MethodOf and the array layout must agree.
 */
#include "internal/middleware/metrics/metrics.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/metrics/exposition.h"

namespace metrics {
namespace {

// Indexed by what RouteOf returns, so the order here must follow its 0, 1 and 2.
constexpr std::string_view kRouteNames[RequestMetrics::kRoutes] = {"/users", "/users/", "other"};
constexpr std::string_view kMethodNames[RequestMetrics::kMethods] = {
    "GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "other"};

int RouteOf(const platform::http::Request& r) {
  const std::string_view path = r.Path;
  if (path == "/users") return 0;
  // "/users/7" and "/users/" fall here, while "/users7" counts as "other".
  if (path.starts_with("/users/")) return 1;
  return 2;
}

int MethodOf(const platform::http::Request& r) {
  // The last name is left out of the search, as it is the fallback. The comparison is exact, so
  // "get" ends up as "other".
  for (int i = 0; i < RequestMetrics::kMethods - 1; ++i) {
    if (r.Method == kMethodNames[i]) return i;
  }
  return RequestMetrics::kMethods - 1;
}

// Keeps the status the handler sets, as the server will send it.
class StatusWriter final : public platform::http::ResponseWriter {
 public:
  explicit StatusWriter(platform::http::ResponseWriter& inner) : inner_(inner) {}
  platform::http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // The first status wins; a later call is still passed on but does not change what is recorded.
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return inner_.Write(data);
  }
  void Abandon() override { inner_.Abandon(); }
  // A handler that neither set a status nor wrote a body counts as 200.
  int Status() const { return status_ == 0 ? 200 : status_; }

 private:
  platform::http::ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace

RequestMetrics::RequestMetrics() {
  for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
  for (auto& h : latency_)
    h = std::make_unique<platform::metrics::DurationHistogram>(platform::metrics::kLatencyBounds);
}

void RequestMetrics::Record(const platform::http::Request& r, int status,
                            std::chrono::nanoseconds elapsed) {
  const int route = RouteOf(r);
  // Outside 100 to 599 the index below would land in another method's cells or beyond the array,
  // so such a request is neither counted nor timed.
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses) return;
  // Status varies fastest, then method, then route. POST on "/users/" answered 201 gives (1 * 8 +
  // 1) * 500 + 101 = 4601; the highest index is (2 * 8 + 7) * 500 + 499 = 11999, the last of 12000
  // cells.
  const int at = (route * kMethods + MethodOf(r)) * kStatuses + (status - kFirstStatus);
  counts_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  latency_[static_cast<std::size_t>(route)]->Observe(elapsed);
}

std::vector<prometheus::MetricFamily> RequestMetrics::Families() const {
  using prometheus::MetricType;
  auto requests = platform::metrics::Family(
      "users_http_requests_total",
      "Requests answered by the service's handlers, by route, method and status code.",
      MetricType::Counter);
  for (int route = 0; route < kRoutes; ++route) {
    for (int method = 0; method < kMethods; ++method) {
      for (int status = 0; status < kStatuses; ++status) {
        const std::uint64_t n =
            counts_[static_cast<std::size_t>((route * kMethods + method) * kStatuses + status)]
                .load(std::memory_order_relaxed);
        // Only combinations that have occurred are shown, which spares the output up to 12000
        // series of zeros.
        if (n == 0) continue;
        platform::metrics::AddSample(requests, static_cast<double>(n),
                                     {{"code", std::to_string(status + kFirstStatus)},
                                      {"method", std::string(kMethodNames[method])},
                                      {"route", std::string(kRouteNames[route])}});
      }
    }
  }
  auto latency = platform::metrics::Family(
      "users_http_request_duration_seconds",
      "Time from a request's header read to its handler's return, by route.",
      MetricType::Histogram);
  for (int route = 0; route < kRoutes; ++route) {
    prometheus::ClientMetric m;
    m.label = {{"route", std::string(kRouteNames[route])}};
    m.histogram = latency_[static_cast<std::size_t>(route)]->Snapshot();
    latency.metric.push_back(std::move(m));
  }
  return {std::move(requests), std::move(latency)};
}

platform::http::Handler MetricsMiddleware(platform::http::Handler next, RequestMetrics& metrics) {
  return [next = std::move(next), &metrics](platform::http::ResponseWriter& w,
                                            platform::http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    // Lives on the stack for this one call, so `next` must not keep a reference to it after
    // returning.
    StatusWriter status(w);
    next(status, r);
    // Reached only when `next` returns; if it throws, the request is not recorded.
    metrics.Record(r, status.Status(), std::chrono::steady_clock::now() - start);
  };
}

}  // namespace metrics
