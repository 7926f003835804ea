#pragma once

#include <cstddef>

#include <boost/context/stack_context.hpp>

namespace platform::http::detail {

// Coroutine stacks with a guard page, kept in a small cache shared by the io threads so that
// starting a coroutine for a request does not map and unmap memory each time. Idle connections hold
// no stack.
class PooledStack {
 public:
  // Large enough for SQLite statement work and sanitizer builds; only touched pages cost memory.
  static constexpr std::size_t kSize = 256 * 1024;

  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& sctx) noexcept;
};

}  // namespace platform::http::detail
