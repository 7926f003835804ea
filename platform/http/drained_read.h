#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

namespace platform::http::detail {

// Reads the next bytes of a socket as async_read_some does, but when a read finds the socket
// drained (the kernel reports nothing left, not even the peer's close) it tells the loop so. The
// next read, or peek, of that socket then waits for the socket's next readiness instead of first
// trying a receive that would find nothing; asio's own reads try that receive every time, one
// wasted system call per request and another per parked request. A client sends nothing while it waits for its reply, so
// after a request read whole the socket is all but always drained. Call PrepareDrainedReads once
// per socket first.
//
// `done` runs on the socket's loop, as asio's own completions do; the socket's cancel and close
// end the read with operation_aborted. Built on the epoll reactor of the Boost this project pins.
static_assert(BOOST_VERSION == 108100, "AsyncReadDrained relies on the reactor of Boost 1.81");

// Has the kernel report with each read what is left to read; without it (an old kernel) no read
// is taken for draining the socket, and AsyncReadDrained reads as asio does.
void PrepareDrainedReads(boost::asio::ip::tcp::socket& socket);

void AsyncReadDrained(boost::asio::ip::tcp::socket& socket, std::span<char> into,
                      std::move_only_function<void(boost::system::error_code, std::size_t)> done);

}  // namespace platform::http::detail
