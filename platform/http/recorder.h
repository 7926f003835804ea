/*
 * Stores what a handler sends in plain members, which the accessors read back afterwards. Write
 * always succeeds, and Abandon sets a flag without touching the body recorded so far.
 */
#pragma once

#include <string>

#include "platform/http/handler.h"

namespace platform::http {

// A ResponseWriter that keeps the reply in memory, for testing handlers without a server.
class ReplyRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    // Zero means no status yet, so after WriteHeader(404) the implied 200 from Write changes
    // nothing.
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    ++writes_;
    return true;
  }
  void Abandon() override { abandoned_ = true; }

  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& ReplyHeader() const { return header_; }
  const std::string& Body() const { return body_; }
  int Writes() const { return writes_; }
  bool Abandoned() const { return abandoned_; }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
  int writes_ = 0;
  bool abandoned_ = false;
};

}  // namespace platform::http
