#pragma once

#include <vector>

#include <prometheus/metric_family.h>

#include "platform/sql/database.h"
#include "platform/sql/read_counts.h"

namespace admin {

// Starts counting the database errors of the process by SQLSTATE (see
// platform::sql::SetServerErrorObserver); call once, before the first statement.
void CountDatabaseErrors();

// users_db_connections{state}, users_db_waiting_requests and users_db_errors_total{sqlstate} as
// of now.
std::vector<prometheus::MetricFamily> DatabaseFamilies(const platform::sql::Database& db);

// users_db_reads_total{served_by}, users_db_read_fallbacks_total{reason} and
// users_db_standby_replay_lag_bytes{standby} of a handle of reads from standbys.
std::vector<prometheus::MetricFamily> ReadFamilies(const platform::sql::ReadCounts& counts);

}  // namespace admin
