/*
 * Turns the callbacks of Beast's parser into a Request: the request line first, then the fields,
 * then the body. A callback that rejects its input sets ec, which stops parsing, and a public flag
 * that tells why.
 */
#include "platform/http/request_parser.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "platform/http/field_text.h"
#include "platform/http/path.h"

namespace platform::http::detail {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(Request& req) : req_(req) {
  header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  // Beast limits request bodies by default; none lifts that, so a limit is up to whoever reads the
  // body.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code& ec) {
  req_.Method.assign(method.data(), method.size());
  req_.Target.assign(target.data(), target.size());
  // Beast passes the version as one number: 11 becomes major 1, minor 1.
  req_.ProtoMajor = version / 10;
  req_.ProtoMinor = version % 10;
  http10_ = version < 11;
  auto parts = ParseTarget(req_.Method, req_.Target);
  if (!parts) {
    bad_target = true;
    ec = bhttp::error::bad_target;
    return;
  }
  req_.RawPath = std::move(parts->RawPath);
  req_.Path = std::move(parts->Path);
  req_.RawQuery = std::move(parts->RawQuery);
}

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value,
                                  error_code& ec) {
  const std::string_view v(value.data(), value.size());
  switch (f) {
    case bhttp::field::host:
      ++host_fields;
      break;
    case bhttp::field::expect:
      if (!has_expect) {
        has_expect = true;
        expect.assign(v);
      }
      break;
    case bhttp::field::transfer_encoding:
      transfer_coded_ = true;
      // The whole value must be the one coding, so "gzip, chunked" is refused too.
      if (!IEquals(Trim(v), "chunked")) {
        unsupported_transfer_coding = true;
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
      break;
    default:
      break;
  }
  req_.Header.Add(std::string_view(name.data(), name.size()), v);
}

std::size_t RequestParser::Take(string_view body) {
  if (discard_) {
    discarded_ += body.size();
    return body.size();
  }
  // Returning less than was offered leaves the rest unconsumed in Beast: with 10 bytes and room
  // for 4, 4 are copied and 6 wait for a new sink.
  const std::size_t n = std::min(body.size(), sink_cap_ - sink_len_);
  // Before SetSink the capacity is 0 and the sink null, which memcpy must not be given.
  if (n != 0) std::memcpy(sink_ + sink_len_, body.data(), n);
  sink_len_ += n;
  return n;
}

}  // namespace platform::http::detail
