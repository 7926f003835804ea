#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io/reader.h"

namespace platform::http {

// Header fields of a request or a reply. Names compare without regard to ASCII case; the first
// spelling set is the one written.
class Headers {
 public:
  // Replaces every field of that name with one holding `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of that name, or nullptr.
  const std::string* Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One parsed request, as a handler sees it.
struct Request {
  std::string Method;     // as sent, letter case kept
  std::string Target;     // the request target exactly as sent
  std::string RawPath;    // path of the target, percent-encoded as sent; empty when it has none
  std::string Path;       // RawPath with percent-escapes decoded
  std::string RawQuery;   // after the first "?", without it; empty when there is no "?"
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Headers Header;
  io::Reader* Body = nullptr;  // never null while a handler runs; an empty body reads as ended

  bool AtLeast(int major, int minor) const {
    return ProtoMajor > major || (ProtoMajor == major && ProtoMinor >= minor);
  }
};

// The reply being built for one request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. A handler that never calls it replies 200.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (implies WriteHeader(200) if no status was set). False when the bytes
  // could not be sent because the connection failed.
  virtual bool Write(std::string_view data) = 0;
  // Ends the connection without completing the reply: for a failure after part of the body may
  // have gone out, so that the client cannot take what it got for the whole body (no final chunk
  // is sent; the connection is reset). Nothing written after it is sent.
  virtual void Abandon() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace platform::http
