#include "platform/http/exchange.h"

#include <time.h>

#include <charconv>
#include <cstdio>

#include "platform/http/field_text.h"
#include "platform/http/status.h"

namespace platform::http::detail {
namespace {

// A reply body up to this size goes out in one piece with Content-Length.
constexpr std::size_t kBufferBeforeChunking = 2048;
// Once streaming, body bytes are sent in pieces of about this size.
constexpr std::size_t kStreamPiece = 8192;
// Unread request body the server reads and drops so the connection can carry the next request.
constexpr std::uint64_t kDrainLimit = 256 * 1024;

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

void AppendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHex(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

// "Date: Tue, 15 Dec 2026 04:28:13 GMT\r\n". Out of line: it reads a per-thread cache, and a
// coroutine may resume on another thread.
[[gnu::noinline]] void AppendDateField(std::string& out) {
  struct Cache {
    time_t second = -1;
    char text[64];
    std::size_t size = 0;
  };
  thread_local Cache cache;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cache.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    gmtime_r(&now.tv_sec, &t);
    const int n = std::snprintf(cache.text, sizeof cache.text,
                                "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", kDays[t.tm_wday],
                                t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour,
                                t.tm_min, t.tm_sec);
    cache.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cache.second = now.tv_sec;
  }
  out.append(cache.text, cache.size);
}

}  // namespace

Headers& Exchange::Header() {
  if (!frozen_) return header_;
  // Changes made after the status was set do not reach the reply.
  if (!late_) late_.emplace(header_);
  return *late_;
}

void Exchange::WriteHeader(int status) {
  if (status_ != 0 || status < 100 || status > 999) return;
  status_ = status;
  Freeze();
}

bool Exchange::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (abandoned_ || wire_.Broken() || !BodyAllowed(status_)) return false;
  if (declared_ >= 0 && written_ + data.size() > static_cast<std::uint64_t>(declared_))
    return false;
  written_ += data.size();
  if (req_.Method == "HEAD") return true;  // counted for Content-Length, never sent
  if (!head_sent_) {
    if (body_.size() + data.size() <= kBufferBeforeChunking) {
      body_.append(data);
      return true;
    }
    body_.append(data);
    StartStream();
    return !wire_.Broken();
  }
  body_.append(data);
  if (body_.size() >= kStreamPiece) FlushPiece();
  return !wire_.Broken();
}

std::expected<std::size_t, std::string> Exchange::Read(char* buf, std::size_t cap) {
  if (read_error_) return std::unexpected(*read_error_);
  if (cap == 0 || parser_.is_done()) return 0;
  if (!body_requested_) {
    body_requested_ = true;
    if (expect_continue_ && !head_sent_) wire_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
  }
  auto n = wire_.ReadBody(parser_, buf, cap);
  if (!n) read_error_ = n.error();
  return n;
}

bool Exchange::Finish() {
  if (abandoned_) return false;
  if (status_ == 0) WriteHeader(200);
  bool keep = WantsKeepAlive();
  if (!head_sent_) {
    if (keep && !parser_.is_done()) keep = DrainBody();
    SendWhole(keep);
    return keep && !wire_.Broken();
  }
  keep = keep && stream_keep_;
  AppendPiece();
  if (chunked_) out_.append("0\r\n\r\n");
  if (!out_.empty()) wire_.WriteAll(out_);
  out_.clear();
  if (declared_ >= 0 && written_ != static_cast<std::uint64_t>(declared_)) keep = false;
  if (keep && !parser_.is_done()) keep = DrainBody();
  return keep && !wire_.Broken();
}

void Exchange::Freeze() {
  frozen_ = true;
  if (const std::string* cl = header_.Get("Content-Length")) {
    std::int64_t v = -1;
    const std::string_view s = Trim(*cl);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= 0 && !s.empty() &&
        s[0] != '-' && s[0] != '+') {
      declared_ = v;
    } else {
      header_.Del("Content-Length");
    }
  }
}

bool Exchange::WantsKeepAlive() const {
  if (wire_.Broken() || !parser_.KeepAlive() || wire_.Draining()) return false;
  const std::string* c = header_.Get("Connection");
  return c == nullptr || !HasToken(*c, "close");
}

// Reads and drops what the handler left of the request body, within a bound; false when the
// connection has to be closed instead.
bool Exchange::DrainBody() {
  if (read_error_) return false;
  // The client may still be waiting for "100 Continue": its next bytes could be the body or
  // the next request.
  if (expect_continue_ && !body_requested_) return false;
  if (auto rem = parser_.content_length_remaining(); rem && *rem > kDrainLimit) return false;
  return wire_.DiscardBody(parser_, kDrainLimit);
}

// The status line and header block, with the fields the server adds.
void Exchange::AppendHead(std::string& out, bool keep, std::optional<std::uint64_t> length,
                          bool chunked) const {
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(status_));
  out.push_back(' ');
  const std::string_view text = StatusText(status_);
  if (text.empty()) {
    out.append("status code ");
    AppendNumber(out, static_cast<std::uint64_t>(status_));
  } else {
    out.append(text);
  }
  out.append("\r\n");
  const bool http11 = req_.AtLeast(1, 1);
  const std::string* conn = header_.Get("Connection");
  const bool handler_close = conn != nullptr && HasToken(*conn, "close");
  bool has_date = false;
  for (const auto& [name, value] : header_.Fields()) {
    if (!IsFieldName(name) || IEquals(name, "Transfer-Encoding")) continue;
    if (!keep && !handler_close && IEquals(name, "Connection")) continue;
    if (!has_date && IEquals(name, "Date")) has_date = true;
    out.append(name).append(": ");
    const std::size_t start = out.size();
    out.append(value);
    // A line break in a value would let it forge fields of its own.
    for (std::size_t i = start; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    out.append("\r\n");
  }
  if (!has_date) AppendDateField(out);
  if (length) {
    out.append("Content-Length: ");
    AppendNumber(out, *length);
    out.append("\r\n");
  }
  if (!keep) {
    if (http11 && !handler_close) out.append("Connection: close\r\n");
  } else if (!http11 && conn == nullptr) {
    out.append("Connection: keep-alive\r\n");
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
}

// The whole reply in one write: the body was at most kBufferBeforeChunking bytes.
void Exchange::SendWhole(bool& keep) {
  const bool head = req_.Method == "HEAD";
  const bool allowed = BodyAllowed(status_);
  std::optional<std::uint64_t> length;
  if (declared_ >= 0) {
    if (!head && allowed && written_ != static_cast<std::uint64_t>(declared_)) keep = false;
  } else if (allowed) {
    if (!head) {
      length = body_.size();
    } else if (written_ > 0 && written_ <= kBufferBeforeChunking) {
      // As a GET would have had it. A handler that wrote nothing for HEAD may have skipped
      // the body on purpose, so no length is claimed for it.
      length = written_;
    }
  }
  std::string out;
  out.reserve(256 + body_.size());
  AppendHead(out, keep, length, false);
  if (!head && allowed) out.append(body_);
  wire_.WriteAll(out);
}

// More than kBufferBeforeChunking bytes: the head is settled now, without a length of our own.
// It waits in out_ with the body until a piece is full or the handler returns, so that a
// reply of a few kilobytes still leaves in one write.
void Exchange::StartStream() {
  bool keep = WantsKeepAlive();
  if (declared_ < 0) {
    if (req_.AtLeast(1, 1)) {
      chunked_ = true;
    } else {
      keep = false;  // the end of the body is the end of the connection
    }
  }
  stream_keep_ = keep;
  head_sent_ = true;
  AppendHead(out_, keep, std::nullopt, chunked_);
  if (body_.size() >= kStreamPiece) FlushPiece();
}

// Moves the buffered body bytes into out_, as a chunk when chunked.
void Exchange::AppendPiece() {
  if (body_.empty()) return;
  if (chunked_) {
    AppendHex(out_, body_.size());
    out_.append("\r\n").append(body_).append("\r\n");
  } else {
    out_.append(body_);
  }
  body_.clear();
}

void Exchange::FlushPiece() {
  AppendPiece();
  wire_.WriteAll(out_);
  out_.clear();
}

}  // namespace platform::http::detail
