#include "platform/http/drained_read.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace platform::http::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The socket's reactor state, which asio keeps out of reach of its users.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& Implementation(asio::ip::tcp::socket& s) {
    return (s.*&SocketAccess::impl_).get_implementation();
  }
};

class ReadOp : public asio::detail::reactor_op {
 public:
  ReadOp(int fd, std::span<char> into,
         std::move_only_function<void(error_code, std::size_t)> done)
      : reactor_op(error_code(), &Perform, &Complete),
        fd_(fd),
        into_(into),
        done_(std::move(done)) {}

 private:
  // "Exhausted" is what makes the reactor skip the next speculative receive, until the socket
  // is next reported ready. Only the kernel's count of what is left says so: a short read can
  // leave the peer's close behind it, which no later readiness would announce.
  static status Perform(reactor_op* base) {
    auto* op = static_cast<ReadOp*>(base);
    for (;;) {
      iovec iov{op->into_.data(), op->into_.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(op->fd_, &msg, 0);
      if (n > 0) {
        op->bytes_transferred_ = static_cast<std::size_t>(n);
        return Left(msg) == 0 ? done_and_exhausted : done;
      }
      if (n == 0) {
        op->ec_ = asio::error::eof;
        return done_and_exhausted;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      op->ec_ = error_code(errno, asio::error::get_system_category());
      return done;
    }
  }

  // What the kernel reports left to read (a close counts as one byte), or -1 when it does not.
  static int Left(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
        int left;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        return left;
      }
    }
    return -1;
  }

  // `owner` is null when the loop is destroyed with the read pending: it is freed unrun.
  static void Complete(void* owner, asio::detail::operation* base, const error_code&,
                       std::size_t) {
    std::unique_ptr<ReadOp> op(static_cast<ReadOp*>(base));
    if (owner == nullptr) return;
    auto done = std::move(op->done_);
    const error_code ec = op->ec_;
    const std::size_t n = op->bytes_transferred_;
    op.reset();
    done(ec, n);
  }

  int fd_;
  std::span<char> into_;
  std::move_only_function<void(error_code, std::size_t)> done_;
};

}  // namespace

void PrepareDrainedReads(asio::ip::tcp::socket& socket) {
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

void AsyncReadDrained(asio::ip::tcp::socket& socket, std::span<char> into,
                      std::move_only_function<void(error_code, std::size_t)> done) {
  auto& reactor = asio::use_service<asio::detail::reactor>(
      asio::query(socket.get_executor(), asio::execution::context));
  auto& impl = SocketAccess::Implementation(socket);
  auto op = std::make_unique<ReadOp>(impl.socket_, into, std::move(done));
  reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op.release(),
                   false, true);
}

}  // namespace platform::http::detail
