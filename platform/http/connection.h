#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/connection_set.h"
#include "platform/http/handler.h"

namespace platform::http::detail {

// Serves one accepted connection until it closes. The socket's io_context must be run by the
// server's threads; `handler` and `set` must outlive the connection.
void ServeConnection(const Handler& handler, ConnectionSet& set,
                     boost::asio::ip::tcp::socket socket);

}  // namespace platform::http::detail
