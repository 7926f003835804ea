#pragma once

// Clients that keep users-server-pg copies busy during a fault run and record every operation
// they send as the checker reads it (history.h).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/faults/history.h"

namespace faults {

using Clock = std::chrono::steady_clock;

// One HTTP/1.1 exchange's result: status 0 when no whole reply came (refused, reset, closed,
// or the time ran out).
struct Reply {
  int status = 0;
  std::string body;
};

// A client's link to one copy on 127.0.0.1, kept open between requests unless told otherwise.
// Every failure closes it, so that a late reply is never read as the next request's.
class Connection {
 public:
  Connection(int port, bool keepAlive) : port_(port), keepAlive_(keepAlive) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one request and reads its reply by `deadline`. `abortFd`, when not -1, is watched too:
  // once readable the exchange ends at once without an answer.
  Reply Exchange(std::string_view method, std::string_view target, std::string_view body,
                 Clock::time_point deadline, int abortFd = -1);
  void Close();

 private:
  bool Connect(Clock::time_point deadline, int abortFd);
  // Waits for `events` on the socket; false on the deadline or an abort.
  bool Wait(short events, Clock::time_point deadline, int abortFd);
  bool Fill(Clock::time_point deadline, int abortFd);

  int port_;
  bool keepAlive_;
  int fd_ = -1;
  std::string buf_;
};

// Fills op.outcome (and, on kOk, op.id of a create, op.value of a fetch, op.listed of a list)
// from the reply; op.kind and what was sent must be set already. Keeps status and a cut body.
void Record(Op& op, const Reply& reply);

// The JSON this service answers: one user, or a list of them (`null` when empty). False when
// the text is not that shape.
bool ParseUser(std::string_view json, std::int64_t& id, Value& value);
bool ParseUsers(std::string_view json, std::vector<std::pair<std::int64_t, Value>>& users);

struct LoadOptions {
  std::vector<int> ports;  // the copies, on 127.0.0.1
  int clients = 8;
  // Each client on the copy clients[i % ports] throughout, or the next copy for each operation.
  bool alternate = false;
  // How often each kind is chosen, relative to one another. A client that knows no user yet
  // creates or lists instead.
  int creates = 4, updates = 3, deletes = 1, fetches = 4, lists = 1;
  bool keepAlive = true;
  // Well above the server's own deadline (USERS_DB_TIMEOUT, 5 s by default), so that a request
  // given up on here was truly left without an answer.
  std::chrono::milliseconds requestTimeout{10000};
  // Each client's time between an answer and its next request.
  std::chrono::milliseconds pause{0};
  // The run ends after this or on Stop(), or after maxOps operations per client.
  std::chrono::milliseconds duration{60000};
  std::size_t maxOps = 1'000'000;
  // Starts every written value, so that runs sharing a database write different values.
  std::string tag = "c";
  std::uint64_t seed = 1;
  // Where the times of the history count from (the fault schedule keeps to the same origin);
  // the Load's construction when left unset.
  Clock::time_point start{};
};

// N clients, each one operation at a time, on users it learnt from its own acknowledged creates
// and from lists, so that it also updates, deletes and fetches other clients' users.
class Load {
 public:
  explicit Load(LoadOptions options);
  ~Load();  // stops, cutting requests in flight
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void Start();
  // Asks the clients to stop after the operation each has in flight, and joins them. With `cut`
  // those in flight end at once, recorded as without an answer.
  void Stop(bool cut = false);
  // Joins the clients once the run's time or count is over.
  void Wait();

  // Seconds since options.start.
  double Now() const;
  const LoadOptions& Options() const { return options_; }
  // Which copy a client's operation number `seq` (from 0) goes to.
  int PortFor(int client, std::size_t seq) const { return options_.ports[CopyFor(client, seq)]; }
  // Every operation of every client, by invocation; only after Stop or Wait.
  std::vector<Op> Ops() const;

 private:
  std::size_t CopyFor(int client, std::size_t seq) const;
  void Run(int client);
  void Join();

  LoadOptions options_;
  std::atomic<bool> stop_{false};
  int abortFd_ = -1;  // an eventfd, written to cut requests in flight
  std::vector<std::vector<Op>> ops_;  // per client, each written only by its thread
  std::vector<std::thread> threads_;
};

// Reads `SELECT id, name, email FROM users ORDER BY id` through libpq into history.finalTable,
// trying again for up to `patience` while the database cannot answer (starting up, being
// promoted). False with the last error in `error` when it never did.
bool ReadFinalTable(const std::string& conninfo, History& history,
                    std::chrono::milliseconds patience = std::chrono::seconds(30),
                    std::string* error = nullptr);

}  // namespace faults
