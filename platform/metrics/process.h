#pragma once

#include <vector>

#include <prometheus/metric_family.h>

namespace platform::metrics {

// The standard process_* families of this process as of now, read from /proc (Linux):
// process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_resident_memory_bytes, process_start_time_seconds. A family whose source cannot be
// read is left out.
std::vector<prometheus::MetricFamily> ProcessFamilies();

}  // namespace platform::metrics
