/*
 * Fills Prometheus metric families and turns them into text. A family's type must be set before
 * samples are added, since it decides which field of the sample receives the value.
 */
#include "platform/metrics/exposition.h"

#include <prometheus/text_serializer.h>

#include <utility>

namespace platform::metrics {

std::string Text(const std::vector<prometheus::MetricFamily>& families) {
  return prometheus::TextSerializer().Serialize(families);
}

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

void AddSample(prometheus::MetricFamily& family, double value,
               std::vector<prometheus::ClientMetric::Label> labels) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  // Every type other than Counter lands in the gauge field, so histogram families cannot be filled
  // here.
  if (family.type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  family.metric.push_back(std::move(m));
}

}  // namespace platform::metrics
