#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// The canonical form of a request path for routing: rooted, runs of slashes collapsed, "." and
// ".." segments resolved (".." at the root is dropped), a trailing slash kept unless the result is
// "/" alone. Works on the percent-encoded form, so "%2E" is an ordinary character. "" gives "/".
std::string CleanPath(std::string_view p);

// Decodes percent-escapes; nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view s);

// The percent-encoded path to route on: `raw` (the path as the client sent it) when it is a valid
// encoding, otherwise `decoded` re-encoded, so that bytes no URL may carry unescaped (non-ASCII,
// '"', '<', ...) appear as %XX.
std::string EscapedPath(std::string_view raw, std::string_view decoded);

// The parts of a request target.
struct TargetParts {
  std::string RawPath;
  std::string Path;
  std::string RawQuery;
};

// Splits a request target as it appears in a request line: origin form ("/a?q"), absolute form
// ("http://host/a?q"), authority form (CONNECT "host:443") and "*". nullopt when the target is not
// a valid request URI (no scheme and no leading slash, or a bad percent-escape in the path).
std::optional<TargetParts> ParseTarget(std::string_view method, std::string_view target);

}  // namespace platform::http
