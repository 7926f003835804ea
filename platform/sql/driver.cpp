/*
 * Maps driver names to factories in one process-wide table, which registration and lookup both
 * reach under its mutex.
 */
#include "platform/sql/driver.h"

#include <functional>
#include <map>
#include <mutex>

namespace platform::sql {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, DriverFactory, std::less<>> factories;
};

Registry& Drivers() {
  // Built on first use, so it is ready even for a registration made during static initialization.
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterDriver(std::string_view name, DriverFactory factory) {
  Registry& r = Drivers();
  std::lock_guard lock(r.mu);
  // A name registered again takes the newer factory.
  r.factories.insert_or_assign(std::string(name), factory);
}

namespace detail {

DriverFactory FindDriver(std::string_view name) {
  Registry& r = Drivers();
  std::lock_guard lock(r.mu);
  const auto found = r.factories.find(name);
  return found != r.factories.end() ? found->second : nullptr;
}

}  // namespace detail
}  // namespace platform::sql
