#pragma once

#include <cstdint>
#include <string>

namespace model {

// A registered user. Texts are byte strings and may hold any byte, NUL included.
struct User {
  std::int64_t ID = 0;
  std::string Name;
  std::string Email;
};

}  // namespace model
