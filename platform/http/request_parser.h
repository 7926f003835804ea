#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "platform/http/handler.h"

namespace platform::http::detail {

// Request line and header block together.
constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;

// Fills a Request as the header arrives and hands body bytes to whoever reads them.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req);

  // Where the next body bytes go: into [p, p + cap), or nowhere when discarding.
  void SetSink(char* p, std::size_t cap) {
    sink_ = p;
    sink_cap_ = cap;
    sink_len_ = 0;
  }
  std::size_t SinkLength() const { return sink_len_; }
  void Discard() {
    discard_ = true;
    discarded_ = 0;
  }
  std::uint64_t Discarded() const { return discarded_; }

  // Whether the connection may carry another request once this one is done. An HTTP/1.0 request
  // with a transfer coding may have been framed otherwise by whoever forwarded it, so nothing
  // after it can be trusted to start a request.
  bool KeepAlive() const { return keep_alive() && !(http10_ && transfer_coded_); }

  bool bad_target = false;
  bool unsupported_transfer_coding = false;
  int host_fields = 0;
  bool has_expect = false;
  std::string expect;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return Take(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return Take(body);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t Take(string_view body);

  Request& req_;
  bool http10_ = false;
  bool transfer_coded_ = false;
  char* sink_ = nullptr;
  std::size_t sink_cap_ = 0;
  std::size_t sink_len_ = 0;
  bool discard_ = false;
  std::uint64_t discarded_ = 0;
};

}  // namespace platform::http::detail
