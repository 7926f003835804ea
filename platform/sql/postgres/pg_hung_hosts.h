#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace platform::sql::detail {

// The hosts of one plan whose last connect timed out lately (a hung machine holds a connect until
// its time is up): new connections try them after the others, so that only the first few pay for
// a hung host. Thread-safe; shared by every connect of a pool.
class PgHungHosts {
 public:
  // How long a host that timed out stays last unless a connect to it succeeds or is refused.
  static constexpr std::chrono::seconds kRemembered{30};

  explicit PgHungHosts(std::size_t hosts) : until_(hosts) {}

  // The plan's host indexes in the order to try them: as given, those that timed out lately last.
  std::vector<std::size_t> Order() const;
  void TimedOut(std::size_t host);
  // The host answered (a connection, or a refusal such as a read-only standby's): not hung.
  void Answered(std::size_t host);

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> until_;  // last until then; guarded by mu_
};

}  // namespace platform::sql::detail
