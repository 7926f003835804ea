#include "platform/http/route_table.h"

#include <stdexcept>

#include "platform/http/path.h"
#include "platform/http/reply.h"

namespace platform::http {
namespace {

// Splits "/a/b/" into {"a", "b", ""}; each segment decoded on its own, so an escaped slash stays
// inside its segment. A segment with a bad escape is kept as written.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    if (seg.find('%') == std::string_view::npos) {
      out.emplace_back(seg);
    } else if (auto decoded = PathUnescape(seg)) {
      out.push_back(std::move(*decoded));
    } else {
      out.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string location) {
  Headers& h = w.Header();
  const bool get = r.Method == "GET";
  // Fields go out in the order set; this order keeps them sorted by name, like the other replies.
  if (get || r.Method == "HEAD") h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Location", location);
  w.WriteHeader(301);
  if (get) {
    std::string body;
    body.reserve(location.size() + 48);
    body.append("<a href=\"").append(HtmlEscape(location)).append("\">Moved Permanently</a>.\n\n");
    w.Write(body);
  }
}

}  // namespace

void RouteTable::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/')
    throw std::invalid_argument("http: invalid pattern \"" + pattern + "\"");
  for (const Route& r : routes_)
    if (r.pattern == pattern)
      throw std::invalid_argument("http: multiple registrations for " + pattern);
  Route route;
  route.subtree = pattern.back() == '/';
  route.segments = Segments(pattern);
  if (route.subtree) route.segments.pop_back();  // the empty piece after the final slash
  route.pattern = std::move(pattern);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

const RouteTable::Route* RouteTable::Match(std::string_view escaped_path) const {
  if (!escaped_path.starts_with('/')) return nullptr;
  const std::vector<std::string> segs = Segments(escaped_path);
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (!r.subtree) {
      if (segs == r.segments) return &r;  // an exact match beats every subtree
      continue;
    }
    // "/" is the pattern with no segments; "/users/" needs "users" and at least one more piece.
    if (segs.size() <= r.segments.size()) continue;
    if (!std::equal(r.segments.begin(), r.segments.end(), segs.begin())) continue;
    if (best == nullptr || r.segments.size() > best->segments.size()) best = &r;
  }
  return best;
}

void RouteTable::Dispatch(ResponseWriter& w, Request& r) const {
  if (r.Target == "*") {
    if (r.AtLeast(1, 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string path = EscapedPath(r.RawPath, r.Path);
  if (r.Method != "CONNECT") {
    std::string clean = CleanPath(path);
    if (clean != path) {
      if (!r.RawQuery.empty()) clean.append("?").append(r.RawQuery);
      Redirect(w, r, std::move(clean));
      return;
    }
  }
  const Route* route = Match(path);
  if (route == nullptr) {
    Error(w, "404 page not found", 404);
    return;
  }
  route->handler(w, r);
}

Handler RouteTable::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Dispatch(w, r); };
}

RouteTable& Routes() {
  static RouteTable table;
  return table;
}

}  // namespace platform::http
