#include "internal/middleware/logging/logging.h"

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "platform/console/console.h"

namespace logging {
namespace {

// Control bytes are written as %XX so that no request can split or forge a log line.
void AppendSafe(std::string& out, std::string_view text) {
  platform::console::AppendEscaped(out, text, platform::console::ControlEscape::kPercentHex);
}

}  // namespace

platform::http::Handler LoggingMiddleware(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    std::string line;
    line.reserve(16 + r.Method.size() + r.Path.size());
    line.append("Started ");
    AppendSafe(line, r.Method);
    line.push_back(' ');
    AppendSafe(line, r.Path);
    // Held, as the completion line: both go out in one write before the reply, or before `next`
    // waits or sends (see HoldLine).
    platform::console::HoldLine(line);
    struct Flush {
      int unwinding = std::uncaught_exceptions();
      ~Flush() {  // `next` threw: the arrival line still goes
        if (std::uncaught_exceptions() > unwinding) platform::console::FlushHeld();
      }
    } flush;

    next(w, r);

    const auto elapsed = std::chrono::steady_clock::now() - start;
    line.assign("Completed ");
    AppendSafe(line, r.Path);
    line.append(" in ");
    line.append(platform::console::DurationText(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    platform::console::HoldLine(line);
  };
}

}  // namespace logging
