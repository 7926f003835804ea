/*
 * Answers the three admin paths in plain text, asking the callbacks in `probes` afresh on each
 * request for readiness or metrics. The path is judged before the method, so an unknown path gets
 * 404 whatever the method, and 405 is left for the known ones.
 */
#include "internal/admin/admin.h"

#include <string_view>

#include "platform/metrics/exposition.h"

namespace admin {
namespace {

void Reply(platform::http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

}  // namespace

platform::http::Handler AdminHandler(const Probes& probes) {
  return [&probes](platform::http::ResponseWriter& w, platform::http::Request& r) {
    const std::string_view path = r.Path;
    if (path != "/livez" && path != "/readyz" && path != "/metrics") {
      Reply(w, 404, "404 page not found");
      return;
    }
    if (r.Method != "GET") {
      w.Header().Set("Allow", "GET");
      Reply(w, 405, "Method Not Allowed");
      return;
    }
    if (path == "/livez") {
      Reply(w, 200, "ok");
    } else if (path == "/readyz") {
      // Asked once and kept, so that status and text rest on the same answer: "draining" gives 503
      // with that word, "" gives 200 with "ok".
      const std::string reason = probes.notReady();
      Reply(w, reason.empty() ? 200 : 503, reason.empty() ? "ok" : reason);
    } else {
      w.Header().Set("Content-Type", platform::metrics::kTextContentType);
      w.Header().Set("Cache-Control", "no-store");
      w.Write(probes.metrics());
    }
  };
}

}  // namespace admin
