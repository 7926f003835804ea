// The members of Connection that park a handler's task: a handler that waits for its turn at the
// database, or for a database connection's socket, gives this connection's thread up meanwhile.
// The rest of the class, its loop, is in connection.cpp.
#include "platform/http/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/task/suspend.h"

namespace platform::http::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What a timed wait shares with the handlers that may end it. The lock orders arming the watches
// against the resume, so that nothing is armed once the task may run again.
struct Watch {
  std::mutex mu;
  bool resumed = false;
  bool cut = false;
  std::move_only_function<void(task::Cut)> onCut;
  asio::steady_timer timer;
  explicit Watch(asio::any_io_executor executor) : timer(std::move(executor)) {}

  void Cut(task::Cut why) {
    std::unique_lock lock(mu);
    if (resumed || cut) return;
    cut = true;
    auto onCutNow = std::move(onCut);
    lock.unlock();
    onCutNow(why);
  }
};

}  // namespace

void Connection::Suspend(std::move_only_function<void(task::Resume)> start) {
  Park([&] {
    asio::async_initiate<asio::yield_context, void()>(
        [&start](auto resume) {
          auto executor = asio::get_associated_executor(resume);
          start([resume = std::move(resume),
                 guard = asio::make_work_guard(executor)]() mutable {
            auto executor = guard.get_executor();
            asio::post(executor, std::move(resume));
          });
        },
        *yield_);
  });
}

void Connection::SuspendUntil(task::Deadline deadline,
                              std::move_only_function<void(task::Resume)> start,
                              std::move_only_function<void(task::Cut)> cut) {
  auto watch = std::make_shared<Watch>(socket_.get_executor());
  watch->onCut = std::move(cut);
  Suspend([&](task::Resume resume) {
    // As soon as `start` has the Resume the task may run on, on another thread, and leave this
    // frame: from then on only these locals are used.
    const std::shared_ptr<Watch> w = watch;
    const std::shared_ptr<Connection> self = shared_from_this();
    const task::Deadline until = deadline;
    start([w, resume = std::move(resume)]() mutable {
      {
        std::lock_guard lock(w->mu);
        w->resumed = true;
      }
      resume();
    });
    std::lock_guard lock(w->mu);
    if (w->resumed) return;
    if (until != task::kNoDeadline) {
      w->timer.expires_at(until);
      w->timer.async_wait([w](error_code ec) {
        if (!ec) w->Cut(task::Cut::kDeadline);
      });
    }
    // The client sends nothing while it waits for its reply: readable means it closed (or sent
    // its next request early, which is no reason to stop).
    self->socket_.async_wait(tcp::socket::wait_read, [w, self](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      char c;
      const ssize_t n =
          ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        w->Cut(task::Cut::kClientGone);
      }
    });
  });
  std::lock_guard lock(watch->mu);
  watch->timer.cancel();
  error_code ec;
  socket_.cancel(ec);
}

task::Ready Connection::WaitReady(int fd, bool forWriting, task::Deadline deadline) {
  struct Borrowed {
    asio::posix::stream_descriptor d;
    ~Borrowed() {
      error_code ec;
      d.cancel(ec);
      d.release();
    }
  };
  error_code ec;
  Borrowed watched{asio::posix::stream_descriptor(socket_.get_executor())};
  watched.d.assign(fd, ec);
  if (ec) return task::Ready::kFailed;
  const auto kind = forWriting ? asio::posix::stream_descriptor::wait_write
                               : asio::posix::stream_descriptor::wait_read;
  if (deadline == task::kNoDeadline) {
    Park([&] { watched.d.async_wait(kind, (*yield_)[ec]); });
    return ec ? task::Ready::kFailed : task::Ready::kReady;
  }
  // Whichever ends first, the descriptor or the timer, resumes the task; the lock keeps the
  // resume from overtaking the arming of the other.
  asio::steady_timer timer(socket_.get_executor(), deadline);
  bool timedOut = false;
  Park([&] {
    auto token = (*yield_)[ec];
    asio::async_initiate<asio::yield_context, void(error_code)>(
        [&](auto handler) {
          using Handler = decltype(handler);
          struct Race {
            std::mutex mu;
            std::optional<Handler> h;
            bool* timedOut;
            void Finish(error_code ec, bool timer) {
              std::unique_lock lock(mu);
              if (!h) return;
              Handler done = std::move(*h);
              h.reset();
              if (timer) *timedOut = true;
              lock.unlock();
              std::move(done)(ec);
            }
          };
          auto race = std::make_shared<Race>();
          std::lock_guard lock(race->mu);
          race->h.emplace(std::move(handler));
          race->timedOut = &timedOut;
          watched.d.async_wait(kind, [race](error_code e) { race->Finish(e, false); });
          timer.async_wait([race](error_code e) {
            if (!e) race->Finish(e, true);
          });
        },
        token);
  });
  timer.cancel();
  if (timedOut) return task::Ready::kTimedOut;
  return ec ? task::Ready::kFailed : task::Ready::kReady;
}

}  // namespace platform::http::detail
