#include "internal/admin/readiness.h"

#include <string_view>

#include "platform/console/console.h"

namespace admin {
namespace {

// The "(XXXXX)" a server error's text ends with, or "".
std::string_view TrailingState(std::string_view text) {
  if (text.size() < 7 || text.back() != ')' || text[text.size() - 7] != '(') return {};
  return text.substr(text.size() - 6, 5);
}

}  // namespace

std::string DatabaseNotReady(platform::sql::Database& db, std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto done = db.Exec("SELECT 1");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!done) {
    // The driver's "unavailable" texts are made for clients: they name no host or path.
    if (done.error().IsUnavailable()) return done.error().Text();
    const std::string_view state = TrailingState(done.error().Text());
    return state.empty() ? std::string("database: error")
                         : "database: error (" + std::string(state) + ")";
  }
  if (elapsed > timeout) {
    return "database: answered in " +
           platform::console::DurationText(
               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) +
           ", more than " + platform::console::DurationText(timeout.count());
  }
  return "";
}

}  // namespace admin
