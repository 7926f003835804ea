#include "platform/http/stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace platform::http::detail {
namespace {

// Shared by all io threads: a coroutine that parks often ends on another thread than the one it
// started on, and caches per thread then fill on one side while the other maps anew; each unmap
// stops the other cores to flush their address translations.
constexpr std::size_t kCached = 128;

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t MappedSize() {
  const std::size_t page = PageSize();
  return (PooledStack::kSize + page - 1) / page * page + page;  // plus the guard page
}

struct Cache {
  std::mutex mu;
  std::vector<void*> free;
};

// Never destroyed: a connection may give its stack back while the process exits.
Cache& SharedCache() {
  static Cache* const cache = new Cache;
  return *cache;
}

}  // namespace

boost::context::stack_context PooledStack::allocate() {
  const std::size_t size = MappedSize();
  void* base = nullptr;
  {
    Cache& cache = SharedCache();
    std::lock_guard lock(cache.mu);
    if (!cache.free.empty()) {
      base = cache.free.back();
      cache.free.pop_back();
    }
  }
  if (base == nullptr) {
    base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                  -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    if (::mprotect(base, PageSize(), PROT_NONE) != 0) {
      ::munmap(base, size);
      throw std::bad_alloc();
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer is not told about coroutine switches, so frames that an exception skipped on a
  // previous coroutine stay marked in its shadow memory; a reused stack starts clean.
  ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(base) + PageSize(), size - PageSize());
#endif
  boost::context::stack_context sctx;
  sctx.size = size;
  sctx.sp = static_cast<char*>(base) + size;
  return sctx;
}

void PooledStack::deallocate(boost::context::stack_context& sctx) noexcept {
  void* base = static_cast<char*>(sctx.sp) - sctx.size;
  {
    Cache& cache = SharedCache();
    std::lock_guard lock(cache.mu);
    if (cache.free.size() < kCached) {
      try {
        cache.free.push_back(base);
        return;
      } catch (...) {
      }
    }
  }
  ::munmap(base, sctx.size);
}

}  // namespace platform::http::detail
