#pragma once

#include "platform/http/handler.h"

namespace logging {

// Wraps `next` so that each request prints "Started <method> <path>" when it arrives and
// "Completed <path> in <duration>" when `next` has returned.
platform::http::Handler LoggingMiddleware(platform::http::Handler next);

}  // namespace logging
