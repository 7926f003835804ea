#pragma once

#include <string>
#include <vector>

#include "platform/http/handler.h"

namespace platform::http {

// The route table. A pattern ending in '/' names a subtree ("/users/" matches "/users/" and every
// path below it); any other pattern matches only that exact path. Registration happens before
// serving starts; afterwards the table is only read, from any number of threads.
class RouteTable {
 public:
  // Throws std::invalid_argument for a pattern that does not start with '/' or that is already
  // registered.
  void Handle(std::string pattern, Handler handler);

  // Answers "*" with 400, paths not in clean form with a 301 to the clean form, unmatched paths
  // with 404; otherwise calls the matching handler with the same writer and request.
  void Dispatch(ResponseWriter& w, Request& r) const;

  // A handler that calls Dispatch on this table, which must outlive it.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // decoded
    bool subtree = false;
    Handler handler;
  };

  const Route* Match(std::string_view escaped_path) const;

  std::vector<Route> routes_;
};

// The one process-wide route table.
RouteTable& Routes();

}  // namespace platform::http
