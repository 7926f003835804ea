#pragma once

#include "platform/http/handler.h"

namespace logging {

// Wraps `next` so that each request prints "Started <method> <path>" when it arrives and
// "Completed <path> in <duration>" when `next` has returned. A request whose `next` neither parks
// nor sends before returning gets both lines in one write.
platform::http::Handler LoggingMiddleware(platform::http::Handler next);

}  // namespace logging
