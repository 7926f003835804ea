/*
 * Builds an error reply through ResponseWriter, setting the fields before the status and sending
 * the body in one Write.
 */
#include "platform/http/reply.h"

#include <string>

namespace platform::http {

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length set for another body would not fit this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  w.Write(body);
}

}  // namespace platform::http
