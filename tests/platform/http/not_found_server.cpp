// A server that answers every request from an empty route table (404), with the two console lines
// per request that the service prints, for load and idle-memory measurements of the HTTP layer.
// Usage: http_not_found_server PORT [THREADS]
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/console/console.h"
#include "platform/http/route_table.h"
#include "platform/http/server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: http_not_found_server PORT [THREADS]\n";
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  platform::http::RouteTable table;
  platform::http::Handler routes = table.AsHandler();
  platform::http::Server server(
      [&routes](platform::http::ResponseWriter& w, platform::http::Request& r) {
        const auto start = std::chrono::steady_clock::now();
        platform::console::PrintLine("Started " + r.Method + " " + r.Path);
        routes(w, r);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        platform::console::PrintLine("Completed " + r.Path + " in " +
                                     platform::console::DurationText(ns));
      },
      threads);
  auto bound = server.Listen("", port);
  if (!bound) {
    std::cerr << bound.error() << "\n";
    return 1;
  }
  std::cerr << server.Serve() << "\n";
  return 1;
}
