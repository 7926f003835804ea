// The members of Connection that park a handler's task: a handler that waits for its turn at the
// database, or for a database connection's socket, gives this connection's thread up meanwhile.
// The rest of the class, its loop, is in connection.cpp.
#include "platform/http/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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
  char peeked = 0;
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

void Connection::PostFlushPending() {
  asio::post(socket_.get_executor(), [] { console::FlushPending(); });
}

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
    // The client sends nothing while it waits for its reply: the end of its stream means it
    // closed (a byte is its next request, sent early, which is no reason to stop). A peek rather
    // than a readiness wait: the reactor then queues it without re-arming the socket. Once the
    // drain has ended the input, its end says nothing of the client, and only the deadline cuts.
    if (self->input_ended_) return;
    self->socket_.async_receive(
        asio::buffer(&w->peeked, 1), tcp::socket::message_peek,
        [w, self](error_code ec, std::size_t) {
          if (ec && ec != asio::error::operation_aborted) w->Cut(task::Cut::kClientGone);
        });
  });
  std::lock_guard lock(watch->mu);
  watch->timer.cancel();
  error_code ec;
  socket_.cancel(ec);
}

// Parks the task until `d` is ready, or until `deadline`.
task::Ready Connection::WaitOn(asio::posix::stream_descriptor& d, bool forWriting,
                               task::Deadline deadline) {
  error_code ec;
  const auto kind = forWriting ? asio::posix::stream_descriptor::wait_write
                               : asio::posix::stream_descriptor::wait_read;
  if (deadline == task::kNoDeadline) {
    Park([&] { d.async_wait(kind, (*yield_)[ec]); });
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
          d.async_wait(kind, [race](error_code e) { race->Finish(e, false); });
          timer.async_wait([race](error_code e) {
            if (!e) race->Finish(e, true);
          });
        },
        token);
  });
  timer.cancel();
  if (timedOut) {
    d.cancel(ec);  // the wait ends here, not when the descriptor is next ready
    return task::Ready::kTimedOut;
  }
  return ec ? task::Ready::kFailed : task::Ready::kReady;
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
  return WaitOn(watched.d, forWriting, deadline);
}

namespace {

// A descriptor left registered with a loop between waits. Shared with the loop's Registrations,
// which let go of it should the loop end first. What is registered is a duplicate of the owner's
// descriptor: the owner may close its own between waits (libpq does, on finding the connection
// lost), and that number may be another socket's by the time this lets go; unregistering the
// number then would take that socket's registration, and its waits would never end.
struct Kept {
  std::mutex mu;
  std::optional<asio::posix::stream_descriptor> d;
  asio::execution_context* loop;

  // Unregisters and closes the duplicate.
  void Release() {
    std::lock_guard lock(mu);
    if (!d) return;
    error_code ec;
    d->close(ec);
    d.reset();
  }
};

// The descriptors kept registered with one loop. Made after the loop's reactor, so that it is
// shut down before it: every descriptor is let go of while the reactor can still take it.
class Registrations final : public asio::execution_context::service {
 public:
  using key_type = Registrations;
  static inline asio::execution_context::id id;
  explicit Registrations(asio::execution_context& loop) : service(loop) {}

  void Add(const std::shared_ptr<Kept>& kept) {
    std::lock_guard lock(mu_);
    std::erase_if(kept_, [](const std::weak_ptr<Kept>& k) { return k.expired(); });
    kept_.push_back(kept);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Kept>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(kept_);
    }
    for (const auto& weak : all) {
      if (auto kept = weak.lock()) kept->Release();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Kept>> kept_;
};

struct KeptRegistration final : task::Watched::Registration {
  std::shared_ptr<Kept> kept;
  int fd = -1;
  ~KeptRegistration() override { kept->Release(); }
};

}  // namespace

task::Ready Connection::WaitReady(task::Watched& watched, int fd, bool forWriting,
                                  task::Deadline deadline) {
  auto& loop = socket_.get_executor().context();
  auto* held = dynamic_cast<KeptRegistration*>(watched.registration.get());
  if (held == nullptr || held->fd != fd || held->kept->loop != &loop || !held->kept->d) {
    watched.Forget();  // registered with another loop, or for another descriptor
    auto kept = std::make_shared<Kept>();
    kept->loop = &loop;
    kept->d.emplace(socket_.get_executor());
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return task::Ready::kFailed;
    error_code ec;
    kept->d->assign(own, ec);
    if (ec) {
      ::close(own);
      return task::Ready::kFailed;
    }
    asio::use_service<Registrations>(loop).Add(kept);
    auto registration = std::make_unique<KeptRegistration>();
    registration->kept = std::move(kept);
    registration->fd = fd;
    held = registration.get();
    watched.registration = std::move(registration);
  }
  return WaitOn(*held->kept->d, forWriting, deadline);
}

}  // namespace platform::http::detail
