#include "platform/http/path.h"

#include "platform/http/hex.h"

#include <cstdint>

namespace platform::http {
namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a path byte must be written as %XX.
bool ShouldEscape(unsigned char c) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

// Whether `s` may stand as the encoded form of a path as it is: sub-delimiters that encoders
// commonly leave alone are accepted too.
bool ValidEncoded(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c)) return false;
    }
  }
  return true;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string CleanPath(std::string_view p) {
  // Output segments are appended to `out`; `out` always starts with '/'.
  std::string out;
  out.reserve(p.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && p[j] != '/') ++j;
    const std::string_view seg = p.substr(i, j - i);
    i = j;
    if (seg == ".") continue;
    if (seg == "..") {
      if (out.size() > 1) {
        out.pop_back();  // the slash that ended the last segment
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(seg);
    out.push_back('/');
  }
  if (out.size() > 1 && !(n > 0 && p.back() == '/')) out.pop_back();
  return out;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string EscapedPath(std::string_view raw, std::string_view decoded) {
  if (ValidEncoded(raw)) return std::string(raw);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size() + 16);
  for (unsigned char c : decoded) {
    if (ShouldEscape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<TargetParts> ParseTarget(std::string_view method, std::string_view target) {
  if (target == "*") return TargetParts{.RawPath = "*", .Path = "*", .RawQuery = {}};
  TargetParts parts;
  std::string_view rest = target;
  if (method == "CONNECT" && !rest.starts_with('/')) {
    // Authority form: a host and port, no path.
    return parts;
  }
  if (!rest.starts_with('/')) {
    std::size_t k = 0;
    while (k < rest.size() && IsSchemeChar(rest[k], k == 0)) ++k;
    if (k == 0 || k >= rest.size() || rest[k] != ':') return std::nullopt;
    rest.remove_prefix(k + 1);
  }
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    parts.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.data() != target.data()) {
    // After a scheme: an authority when "//" follows, then the path; without a leading slash the
    // rest is opaque and there is no path.
    if (rest.starts_with("//")) {
      const std::size_t slash = rest.find('/', 2);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (!rest.starts_with('/')) {
      rest = std::string_view();
    }
  }
  auto decoded = PathUnescape(rest);
  if (!decoded) return std::nullopt;
  parts.RawPath.assign(rest);
  parts.Path = std::move(*decoded);
  return parts;
}

}  // namespace platform::http
