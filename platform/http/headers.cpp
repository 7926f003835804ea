/*
 * Keeps header fields in a vector in the order they were added and finds them by a linear scan.
 * Add lets duplicates stand, Get sees the first of them, and Set leaves just one.
 */
#include <algorithm>

#include "platform/http/handler.h"

namespace platform::http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // The comparison yields 0 or 1, so 0x20 is or-ed in for capitals alone: 'A' (0x41)
           // becomes 0x61, while '@' stays 0x40.
           return (x | 0x20 * (x >= 'A' && x <= 'Z')) == (y | 0x20 * (y >= 'A' && y <= 'Z'));
         });
}

}  // namespace

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return SameName(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(name, value);
    return;
  }
  it->second.assign(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const auto& f) { return SameName(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

// The pointer leads into the vector, so changing the fields may invalidate it.
const std::string* Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (SameName(f.first, name)) return &f.second;
  return nullptr;
}

}  // namespace platform::http
