#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::sql::detail {

// The combined form of an insert of one row of markers (Combining::kValuesRowPerCall): the text
// that inserts one row per call.
class CombinedInsert {
 public:
  // Nullopt when `combined` holds no parenthesized row of markers, or one with another number of
  // markers than `single` has.
  static std::optional<CombinedInsert> Of(std::string_view single, std::string_view combined);

  // Arguments each call takes.
  std::size_t Markers() const { return markers_; }
  // The statement for `calls` calls (at least one): the row of markers once per call.
  std::string Text(std::size_t calls) const;

 private:
  std::string head_, row_, tail_;
  std::size_t markers_ = 0;
};

}  // namespace platform::sql::detail
