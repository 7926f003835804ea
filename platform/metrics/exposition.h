#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

namespace platform::metrics {

// What a scrape reply says it holds: Prometheus' text exposition format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// `families` in the text format.
std::string Text(const std::vector<prometheus::MetricFamily>& families);

// A family to fill: one kind, one help line.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type);

// One sample of a counter or a gauge family (by the family's type), with its labels.
void AddSample(prometheus::MetricFamily& family, double value,
               std::vector<prometheus::ClientMetric::Label> labels = {});

}  // namespace platform::metrics
