/*
 * Looks up one key in a raw query string by decoding its pieces from left to right until a key
 * matches. Nothing is kept between calls.
 */
#include "platform/http/query.h"

#include "platform/http/hex.h"

namespace platform::http {
namespace {

// Query-string decoding: "+" is a blank, %XX a byte. False on a malformed escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the input: "%4" fails here, while "%41" gives 4 << 4 | 1 =
      // 0x41, 'A'.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
  std::string decodedKey, value;
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    // Splitting comes before decoding, so an escaped separator stays data: "a%3Db=c" has the key
    // "a=b".
    const std::size_t eq = piece.find('=');
    const std::string_view rawKey = piece.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // Unescape clears its output first, so both strings can be reused for the next piece.
    if (!Unescape(rawKey, decodedKey) || !Unescape(rawValue, value)) continue;
    if (decodedKey == key) return value;
  }
  return std::nullopt;
}

}  // namespace platform::http
