#include "platform/http/input_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform::http::detail {
namespace {

constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kMinReadRoom = 1024;

}  // namespace

std::span<char> InputBuffer::Room(std::size_t max_data) {
  if (cap_ - end_ < kMinReadRoom && begin_ > 0) {
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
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
  std::free(data_);
  data_ = nullptr;
  cap_ = begin_ = end_ = 0;
}

}  // namespace platform::http::detail
