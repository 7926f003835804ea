/*
 * Resolves a host name with the blocking system resolver on a detached thread while the calling
 * task is parked. The thread and the task share a Pending, whose mutex decides between answer and
 * cut: whichever side takes the stored resume first wakes the task, and the other finds none.
 * LookUp then returns the addresses or an error text.
 */
#include "platform/sql/postgres/pg_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::sql::detail {
namespace {

// Shared by the waiting task and the lookup thread, which may outlive the wait.
struct Pending {
  std::mutex mu;
  bool finished = false;
  PgLookup result;
  task::Resume resume;  // set while the task waits; whoever takes it resumes the task
};

PgLookup Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  PgLookup out;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    out.error = std::string("could not translate host name \"") + host +
                "\" to address: " + ::gai_strerror(rc);
    return out;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      bool seen = false;
      for (const auto& known : out.addresses) seen = seen || known == text;
      if (!seen) out.addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  // Also reached when no entry could be turned into numeric text.
  if (out.addresses.empty()) out.error = "no address for host \"" + host + "\"";
  return out;
}

}  // namespace

PgLookup LookUp(const std::string& host, task::Deadline deadline) {
  auto pending = std::make_shared<Pending>();
  std::thread([pending, host] {
    PgLookup result = Resolve(host);
    std::unique_lock lock(pending->mu);
    pending->finished = true;
    pending->result = std::move(result);
    task::Resume resume = std::move(pending->resume);
    // Released before resuming, as the resumed task locks the same mutex to read the result.
    lock.unlock();
    if (resume) resume();
  }).detach();
  bool cut = false;
  task::SuspendUntil(
      deadline,
      [&](task::Resume resume) {
        std::unique_lock lock(pending->mu);
        // The thread may finish before the task has parked: it found no resume to call then, so
        // the task is resumed here.
        if (pending->finished) {
          lock.unlock();
          resume();
          return;
        }
        pending->resume = std::move(resume);
      },
      [pending, &cut](task::Cut) {
        std::unique_lock lock(pending->mu);
        task::Resume resume = std::move(pending->resume);
        if (!resume) return;  // the answer came first
        cut = true;
        lock.unlock();
        resume();
      });
  std::lock_guard lock(pending->mu);
  // The thread may still be running after a cut; its shared Pending stays alive and its late
  // result is dropped.
  if (cut) return PgLookup{{}, "timed out looking up host \"" + host + "\""};
  return std::move(pending->result);
}

}  // namespace platform::sql::detail
