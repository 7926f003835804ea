#include "platform/http/input_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform::http::detail {
namespace {

constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kMinReadRoom = 1024;

// Buffers of the initial size that idle connections gave back, kept for the thread's next
// request: a fresh one would cost malloc its consolidation of small freed blocks each time.
class SpareBuffers {
 public:
  // A connection freed later in the thread's exit frees its buffer itself.
  ~SpareBuffers() {
    for (std::size_t i = 0; i < count_; ++i) std::free(spare_[i]);
    count_ = 0;
    closed_ = true;
  }
  char* Take() { return count_ == 0 ? nullptr : spare_[--count_]; }
  bool Keep(char* p) {
    if (closed_ || count_ == kKept) return false;
    spare_[count_++] = p;
    return true;
  }

 private:
  static constexpr std::size_t kKept = 32;
  char* spare_[kKept];
  std::size_t count_ = 0;
  bool closed_ = false;
};

thread_local SpareBuffers spares;

}  // namespace

std::span<char> InputBuffer::Room(std::size_t max_data) {
  if (cap_ - end_ < kMinReadRoom && begin_ > 0) {
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (cap_ == 0 && max_data >= kInitialBuffer) {
    if (char* p = spares.Take()) {
      data_ = p;
      cap_ = kInitialBuffer;
    }
  }
  if (cap_ - end_ < kMinReadRoom && cap_ < max_data) {
    const std::size_t cap = std::min(max_data, std::max(kInitialBuffer, cap_ * 2));
    char* p = static_cast<char*>(std::realloc(data_, cap));
    if (p == nullptr) throw std::bad_alloc();
    data_ = p;
    cap_ = cap;
  }
  const std::size_t limit = std::min(cap_, begin_ + max_data);
  return {data_ + end_, limit > end_ ? limit - end_ : 0};
}

void InputBuffer::Release() {
  if (cap_ != kInitialBuffer || !spares.Keep(data_)) std::free(data_);
  data_ = nullptr;
  cap_ = begin_ = end_ = 0;
}

}  // namespace platform::http::detail
