/*
 * Turns the state of the database layer into Prometheus metric families. Errors are counted as
 * they happen: the observer set by CountDatabaseErrors is CountError, which adds to one
 * process-wide map, and DatabaseFamilies later reads that map under the same mutex. Pool figures
 * are instead fetched from the handle at each call, and read figures come from the struct the
 * caller passes.
 */
#include "internal/admin/database_metrics.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/metrics/exposition.h"

namespace admin {
namespace {

// Guards the pointer below as well as the map it leads to.
std::mutex errorsMu;
std::map<std::string, std::uint64_t, std::less<>>* errors = nullptr;  // by SQLSTATE, never freed

// A label value only when it has the form of a SQLSTATE (five digits or capitals), so that no
// text from elsewhere reaches the metrics.
std::string_view StateLabel(std::string_view sqlstate) {
  if (sqlstate.empty()) return "none";
  if (sqlstate.size() != 5) return "other";
  // Capitals only: "57P01" is kept as it is, while "57p01" becomes "other". This also bounds the
  // length of each key in the map.
  for (const char c : sqlstate) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return "other";
  }
  // Still a view of the caller's bytes, so it may be used only while they live; CountError copies
  // it when it needs a new key.
  return sqlstate;
}

void CountError(std::string_view sqlstate) {
  const std::string_view label = StateLabel(sqlstate);
  std::lock_guard lock(errorsMu);
  // The transparent std::less<> lets the view be looked up directly, so a string is built only the
  // first time a state is seen.
  const auto it = errors->find(label);
  if (it != errors->end()) {
    ++it->second;
  } else {
    errors->emplace(std::string(label), 1);
  }
}

}  // namespace

void CountDatabaseErrors() {
  {
    std::lock_guard lock(errorsMu);
    // Made before the observer is set below, since CountError uses the pointer without a null
    // test. A repeated call keeps the map and the counts in it.
    if (errors == nullptr) errors = new std::map<std::string, std::uint64_t, std::less<>>();
  }
  platform::sql::SetServerErrorObserver(&CountError);
}

std::vector<prometheus::MetricFamily> DatabaseFamilies(const platform::sql::Database& db) {
  using platform::metrics::AddSample;
  using platform::metrics::Family;
  using prometheus::MetricType;
  // One snapshot feeds all the pool samples below, and it is taken before errorsMu is locked.
  const platform::sql::PoolStats stats = db.GetStats();
  std::vector<prometheus::MetricFamily> out;
  out.push_back(Family("users_db_connections", "Open database connections, by state.",
                       MetricType::Gauge));
  AddSample(out.back(), stats.idle, {{"state", "idle"}});
  AddSample(out.back(), stats.inUse, {{"state", "in_use"}});
  out.push_back(Family("users_db_waiting_requests",
                       "Requests waiting for a database connection to be free.",
                       MetricType::Gauge));
  AddSample(out.back(), stats.waiting);
  out.push_back(Family("users_db_errors_total",
                       "Errors the database server (or the connection to it) reported, by "
                       "SQLSTATE.",
                       MetricType::Counter));
  std::lock_guard lock(errorsMu);
  // Null until CountDatabaseErrors has run; the errors family then goes out without samples.
  if (errors != nullptr) {
    for (const auto& [state, n] : *errors)
      AddSample(out.back(), static_cast<double>(n), {{"sqlstate", state}});
  }
  return out;
}

std::vector<prometheus::MetricFamily> ReadFamilies(const platform::sql::ReadCounts& counts) {
  using platform::metrics::AddSample;
  using platform::metrics::Family;
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  out.push_back(Family("users_db_reads_total",
                       "Fetches and list pages, by the server that served them (standby_stale: "
                       "from a past primary position, USERS_READ_MAX_STALENESS).",
                       MetricType::Counter));
  AddSample(out.back(), static_cast<double>(counts.byStandby), {{"served_by", "standby"}});
  AddSample(out.back(), static_cast<double>(counts.byStandbyStale),
            {{"served_by", "standby_stale"}});
  AddSample(out.back(), static_cast<double>(counts.byPrimary), {{"served_by", "primary"}});
  out.push_back(Family("users_db_read_fallbacks_total",
                       "Reads a standby passed on (to the next standby or the primary), by why: "
                       "it had not replayed far enough, could not be reached in time, failed, "
                       "is not a standby of this primary, or showed a commit the primary did not "
                       "show yet.",
                       MetricType::Counter));
  AddSample(out.back(), static_cast<double>(counts.behind), {{"reason", "behind"}});
  AddSample(out.back(), static_cast<double>(counts.unavailable), {{"reason", "unavailable"}});
  AddSample(out.back(), static_cast<double>(counts.failed), {{"reason", "error"}});
  AddSample(out.back(), static_cast<double>(counts.notStandby), {{"reason", "not_a_standby"}});
  AddSample(out.back(), static_cast<double>(counts.ahead), {{"reason", "ahead"}});
  out.push_back(Family("users_db_standby_replay_lag_bytes",
                       "How far each standby's replay was behind the primary position a read "
                       "needed, when last asked (standby: its place in USERS_DATABASE_READ_URL, "
                       "from 0).",
                       MetricType::Gauge));
  // The label is the position in the vector: two entries give standby "0" and "1", and an empty
  // vector leaves the family without samples.
  for (std::size_t i = 0; i < counts.lagBytes.size(); ++i) {
    AddSample(out.back(), static_cast<double>(counts.lagBytes[i]),
              {{"standby", std::to_string(i)}});
  }
  return out;
}

}  // namespace admin
