#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// The standard reason phrase of a status code ("Not Found"), or "" for a code without one.
std::string_view StatusText(int code);

}  // namespace platform::http
