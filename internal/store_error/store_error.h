#pragma once

#include <expected>
#include <string>
#include <utility>

// Why an operation on the stored users failed, in the terms the layers above the repository act
// on. It sits below the repository, like the User record, so that the repository can make it and
// the service and controller can read it without any of them knowing the SQL layer's error.
namespace store_error {

class Error {
 public:
  enum class Kind : unsigned char {
    kNotFound,     // no row has the id
    kUnavailable,  // the database cannot serve now; the caller may try again later
    kFailed,       // anything else: the engine refused the statement, a row could not be read
  };

  // `text` is the SQL layer's own, unchanged: replies show it as it is.
  Error(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}

  Kind GetKind() const { return kind_; }
  const std::string& Text() const { return text_; }
  bool IsNotFound() const { return kind_ == Kind::kNotFound; }
  bool IsUnavailable() const { return kind_ == Kind::kUnavailable; }

 private:
  std::string text_;
  Kind kind_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace store_error
