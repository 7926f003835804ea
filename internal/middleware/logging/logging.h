#pragma once

#include "platform/http/handler.h"

namespace logging {

// Wraps `next` so that each request prints "Started <method> <path>" when it arrives and
// "Completed <path> in <duration>" when `next` has returned. Both lines are held for the thread
// (platform::console::HoldLine): the server writes them before the reply, in one write with those
// of other requests; before, should `next` park or send.
platform::http::Handler LoggingMiddleware(platform::http::Handler next);

}  // namespace logging
