#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace platform::io {

// A stream of bytes, such as a request body.
class Reader {
 public:
  virtual ~Reader() = default;

  // Places up to `cap` bytes (cap > 0) into `buf` and returns how many. 0 means the stream has
  // ended; an error carries its text. Once a read has returned 0 or an error, later reads do too.
  virtual std::expected<std::size_t, std::string> Read(char* buf, std::size_t cap) = 0;
};

// A Reader over bytes held in memory, for tests and callers that already have the whole input.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}

  std::expected<std::size_t, std::string> Read(char* buf, std::size_t cap) override {
    const std::size_t n = std::min(cap, data_.size());
    if (n != 0) std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

}  // namespace platform::io
