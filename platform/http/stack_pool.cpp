#include "platform/http/stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace platform::http::detail {
namespace {

constexpr std::size_t kCachedPerThread = 32;

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t MappedSize() {
  const std::size_t page = PageSize();
  return (PooledStack::kSize + page - 1) / page * page + page;  // plus the guard page
}

struct Cache {
  std::vector<void*> free;
  ~Cache() {
    for (void* p : free) ::munmap(p, MappedSize());
  }
};

// Out of line: a coroutine may resume on another thread, so the thread's cache is looked up
// afresh on every call rather than kept across a suspension point.
[[gnu::noinline]] Cache& ThreadCache() {
  thread_local Cache cache;
  return cache;
}

}  // namespace

boost::context::stack_context PooledStack::allocate() {
  const std::size_t size = MappedSize();
  Cache& cache = ThreadCache();
  void* base;
  if (!cache.free.empty()) {
    base = cache.free.back();
    cache.free.pop_back();
  } else {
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
  Cache& cache = ThreadCache();
  if (cache.free.size() < kCachedPerThread) {
    try {
      cache.free.push_back(base);
      return;
    } catch (...) {
    }
  }
  ::munmap(base, sctx.size);
}

}  // namespace platform::http::detail
