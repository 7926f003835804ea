#pragma once

#include <functional>
#include <string>

#include "platform/http/handler.h"

namespace admin {

// What the admin endpoints ask of the program.
struct Probes {
  // "" when the program can serve requests, otherwise why not (e.g. "draining").
  std::function<std::string()> notReady;
  // The metrics in Prometheus' text format.
  std::function<std::string()> metrics;
};

// The admin listener's handler: GET /livez (200 while the process serves), GET /readyz (200, or
// 503 with the reason), GET /metrics; other paths 404, other methods 405. Request bodies are
// never read. `probes` must outlive the handler's use.
platform::http::Handler AdminHandler(const Probes& probes);

}  // namespace admin
