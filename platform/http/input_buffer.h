#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace platform::http::detail {

// Bytes read from the socket and not yet parsed. Released while the connection is idle.
class InputBuffer {
 public:
  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { Release(); }

  bool Empty() const { return begin_ == end_; }
  std::string_view Data() const { return {data_ + begin_, end_ - begin_}; }
  char* MutableData() { return data_ + begin_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free room after the data, growing the buffer so the data may reach `max_data` bytes; empty
  // when the data already fills that much.
  std::span<char> Room(std::size_t max_data);
  void Commit(std::size_t n) { end_ += n; }
  void Release();

 private:
  char* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace platform::http::detail
