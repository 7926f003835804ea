#pragma once

#include <string_view>

#include "platform/http/handler.h"

namespace platform::http {

// The plain-text error reply: drops any Content-Length, sets Content-Type to
// "text/plain; charset=utf-8" and X-Content-Type-Options to "nosniff", sends `status`, and writes
// `message` followed by one line feed.
void Error(ResponseWriter& w, std::string_view message, int status);

}  // namespace platform::http
