/*
 * Keeps a time per host until which it counts as hung, and sorts such hosts behind the others
 * without dropping any.
 */
#include "platform/sql/postgres/pg_hung_hosts.h"

namespace platform::sql::detail {

std::vector<std::size_t> PgHungHosts::Order() const {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::size_t> first, last;
  {
    std::lock_guard lock(mu_);
    // Of three hosts with host 0 still remembered, the order is 1, 2, 0.
    for (std::size_t i = 0; i < until_.size(); ++i) (until_[i] > now ? last : first).push_back(i);
  }
  first.insert(first.end(), last.begin(), last.end());
  return first;
}

void PgHungHosts::TimedOut(std::size_t host) {
  const auto until = std::chrono::steady_clock::now() + kRemembered;
  std::lock_guard lock(mu_);
  until_[host] = until;
}

void PgHungHosts::Answered(std::size_t host) {
  std::lock_guard lock(mu_);
  until_[host] = {};
}

}  // namespace platform::sql::detail
