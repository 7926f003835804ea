#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/handler.h"
#include "platform/http/request_parser.h"
#include "platform/io/reader.h"

namespace platform::http::detail {

// What an exchange asks of the connection it runs on.
class Wire {
 public:
  // A write failed: nothing more can be sent.
  virtual bool Broken() const = 0;
  // The server drains: this reply is the connection's last.
  virtual bool Draining() const = 0;
  // Sends all of `data`, waiting as needed; false once the connection is broken.
  virtual bool WriteAll(std::string_view data) = 0;
  // Up to `cap` bytes of the request body into `buf`; 0 at its end.
  virtual std::expected<std::size_t, std::string> ReadBody(RequestParser& parser, char* buf,
                                                           std::size_t cap) = 0;
  // Reads and drops the rest of the request body; false when it was cut short, bad, or longer
  // than `limit`.
  virtual bool DiscardBody(RequestParser& parser, std::uint64_t limit) = 0;

 protected:
  ~Wire() = default;
};

// The reply to one request, and the request's body stream. Frames the reply: Content-Length for a
// short body, chunks (or the end of the connection for HTTP/1.0) for a long one.
class Exchange final : public ResponseWriter, public io::Reader {
 public:
  Exchange(Wire& wire, RequestParser& parser, Request& req, bool expect_continue)
      : wire_(wire), parser_(parser), req_(req), expect_continue_(expect_continue) {}

  Headers& Header() override;
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  void Abandon() override { abandoned_ = true; }
  std::expected<std::size_t, std::string> Read(char* buf, std::size_t cap) override;

  // Called when the handler has returned: sends the rest of the reply and tells whether the
  // connection can carry another request.
  bool Finish();
  bool Abandoned() const { return abandoned_; }

 private:
  void Freeze();
  bool WantsKeepAlive() const;
  bool DrainBody();
  void AppendHead(std::string& out, bool keep, std::optional<std::uint64_t> length,
                  bool chunked) const;
  void SendWhole(bool& keep);
  void StartStream();
  void AppendPiece();
  void FlushPiece();

  Wire& wire_;
  RequestParser& parser_;
  Request& req_;
  Headers header_;
  std::optional<Headers> late_;
  int status_ = 0;
  bool frozen_ = false;
  std::int64_t declared_ = -1;  // the handler's own Content-Length
  std::uint64_t written_ = 0;
  std::string body_;  // buffered body bytes not yet sent
  std::string out_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool stream_keep_ = true;
  const bool expect_continue_;
  bool body_requested_ = false;
  bool abandoned_ = false;
  std::optional<std::string> read_error_;
};

}  // namespace platform::http::detail
