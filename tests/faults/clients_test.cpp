// The clients of fault runs: how answers become outcomes, what counts as no answer, and a run
// against two copies without faults recording every operation it made.
#include "tests/faults/clients.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/pg_copy.h"
#include "tests/pgserver/pg_server.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

// Each case gives Record a request's kind, the id asked for and a reply. A 200 whose body is cut
// short, or names another user than the one asked for, must come out as kUnknown, not kOk. A 404
// is kNotFound only with this service's own text; any other 404 is kFailed.
TEST(Record, MapsEachAnswerToItsOutcomeAndWhatItRead) {
  struct Case {
    Kind kind;
    std::optional<std::int64_t> asked;
    int status;
    std::string body;
    Outcome outcome;
  };
  const Case cases[] = {
      {Kind::kCreate, {}, 200, "{\"id\":7,\"name\":\"c1-1\",\"email\":\"c1-1@f.test\"}\n", Outcome::kOk},
      {Kind::kCreate, {}, 200, "{\"id\":7,\"name\":\"c1-1\"", Outcome::kUnknown},
      {Kind::kFetch, 3, 200, "{\"id\":3,\"name\":\"a\\\"b\\\\c\\u00e9\",\"email\":\"x\"}\n", Outcome::kOk},
      {Kind::kFetch, 4, 200, "{\"id\":3,\"name\":\"a\",\"email\":\"x\"}\n", Outcome::kUnknown},
      {Kind::kFetch, 3, 404, "User not found\n", Outcome::kNotFound},
      {Kind::kFetch, 3, 404, "404 page not found\n", Outcome::kFailed},
      {Kind::kList, {}, 200, "null\n", Outcome::kOk},
      {Kind::kList, {}, 200,
       "[{\"id\":1,\"name\":\"a\",\"email\":\"a@x\"},{\"email\":\"b@x\",\"id\":2,\"name\":\"b\"}]\n",
       Outcome::kOk},
      {Kind::kList, {}, 200, "[{\"id\":1,\"name\":\"a\",\"email\":\"a@x\"},", Outcome::kUnknown},
      {Kind::kUpdate, 3, 200, "{\"id\":3,\"name\":\"n\",\"email\":\"e\"}\n", Outcome::kOk},
      {Kind::kUpdate, 3, 400, "Invalid ID\n", Outcome::kFailed},
      {Kind::kCreate, {}, 500, "duplicate key value violates unique constraint (23505)\n",
       Outcome::kFailed},
      {Kind::kUpdate, 3, 503, "database unavailable: timed out\n", Outcome::kUnknown},
      {Kind::kCreate, {}, 502, "", Outcome::kUnknown},
      {Kind::kDelete, 3, 0, "", Outcome::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Op op;
    op.kind = c.kind;
    // Set before Record runs, because the asked id is compared with the answered one: asking for 4
    // and being answered with 3 gives kUnknown.
    op.id = c.asked;
    Record(op, Reply{c.status, c.body});
    EXPECT_EQ(op.outcome, c.outcome);
    EXPECT_EQ(op.status, c.status);
    if (op.outcome != Outcome::kOk) continue;
    // The expected values are fixed per kind, not per case: the table holds one kOk create (id 7)
    // and one kOk fetch. Another kOk case of either kind needs its expectation moved into Case.
    switch (c.kind) {
      case Kind::kCreate:
        EXPECT_EQ(op.id, 7);
        break;
      case Kind::kFetch:
        EXPECT_EQ(op.value, (Value{"a\"b\\c\xc3\xa9", "x"}));
        break;
      case Kind::kList:
        if (c.body == "null\n") {
          EXPECT_TRUE(op.listed.empty());
        } else {
          ASSERT_EQ(op.listed.size(), 2u);
          EXPECT_EQ(op.listed[1].first, 2);
          // This element has its email before its id in the reply, so keys must be accepted in any
          // order.
          EXPECT_EQ(op.listed[1].second, (Value{"b", "b@x"}));
        }
        break;
      default:
        break;
    }
  }
  // A cut body is kept for messages; a create that failed has no id.
  Op op;
  op.kind = Kind::kCreate;
  Record(op, Reply{500, std::string(10000, 'x')});
  EXPECT_LT(op.body.size(), 1000u);
  EXPECT_FALSE(op.id);
}

// A server on 127.0.0.1 that answers each connection's first request with `script` and then
// holds the connection (`hold`) or closes it.
class ScriptedServer {
 public:
  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a client can connect at once, even if the
  // thread has not reached accept yet.
  ScriptedServer(std::string script, bool hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script), hold] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before any client came, as in the
      // refused-connection check below.
      if (c < 0) return;
      std::string in;
      char buf[4096];
      ssize_t n;
      // Reads only up to the blank line that ends the headers, which is the whole request for the
      // GETs without a body sent here.
      while (in.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
        in.append(buf, static_cast<std::size_t>(n));
      ::send(c, script.data(), script.size(), MSG_NOSIGNAL);
      if (hold) ::recv(c, buf, sizeof buf, 0);  // until the client gives up
      ::close(c);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept, but it does not touch a
  // connection already accepted. With `hold`, the client must therefore close its end first, or
  // the join never returns. The descriptor is closed only after the join, since the thread uses
  // it.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Connection, AnswersOnlyWholeRepliesAndNoAnswerOtherwise) {
  struct Case {
    const char* what;
    std::string script;
    bool hold;
    int status;
    std::string body;
  };
  // The first reply splits "null\n" into chunks of 3 and 2 bytes. Its server then holds the
  // connection, so the client has to recognise the end by the zero-length chunk and cannot wait
  // for a close.
  const Case cases[] = {
      {"chunked, whole",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nnul\r\n2\r\nl\n\r\n0\r\n\r\n", true,
       200, "null\n"},
      {"chunked, cut before the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[{}\r\n", false, 0, ""},
      {"length, cut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"id\"", false, 0, ""},
      {"no reply by the deadline", "", true, 0, ""},
      {"closed before any reply", "", false, 0, ""},
      {"length, whole, then the connection closes",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndown",
       false, 503, "down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.script, c.hold);
    Connection connection(server.Port(), true);
    const auto begin = Clock::now();
    const Reply reply = connection.Exchange("GET", "/users", "", begin + 500ms);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Only a held connection without a reply has to use up the whole 500 ms; a closed one may fail
    // sooner. There is no upper bound, so a slow machine does not fail the test.
    if (c.status == 0 && c.hold) {
      EXPECT_GE(Clock::now() - begin, 500ms);
    }
    connection.Close();  // lets a holding server go
  }
  // Nothing listens: refused at once.
  int port;
  {
    // Creating and destroying a server yields a port that was free a moment ago and has no
    // listener now.
    ScriptedServer gone("", false);
    port = gone.Port();
  }
  Connection refused(port, true);
  EXPECT_EQ(refused.Exchange("GET", "/users", "", Clock::now() + 30s).status, 0);
}

TEST(Load, StopCutsRequestsInFlightAndRecordsThemWithoutAnswer) {
  // Connections complete in the backlog of a socket that never accepts; no reply ever comes.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);

  LoadOptions options;
  options.ports = {ntohs(addr.sin_port)};
  options.clients = 2;
  // The request timeout and the run's duration are both twice the 60 s allowed below, so only the
  // cut can end the run in time.
  options.requestTimeout = 120s;
  options.duration = 120s;
  Load load(options);
  const auto begin = Clock::now();
  load.Start();
  // Gives both clients time to have their first request in flight; a client stopped before that
  // would record nothing.
  std::this_thread::sleep_for(200ms);
  load.Stop(true);
  EXPECT_LT(Clock::now() - begin, 60s);
  const std::vector<Op> ops = load.Ops();
  // One operation per client: the first is cut, and no second one may start after the stop.
  ASSERT_EQ(ops.size(), 2u);
  for (const Op& op : ops) {
    EXPECT_EQ(op.outcome, Outcome::kUnknown);
    EXPECT_EQ(op.status, 0);
    EXPECT_GE(op.completed, op.invoked);
  }
  ::close(silent);
}

// Starts two server copies on one database for each test, and skips the test where no PostgreSQL
// server is available.
class LoadRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pg_.Available()) GTEST_SKIP() << pg_.Reason();
    for (int i = 0; i < 2; ++i) {
      copies_.push_back(e2e::StartPgCopy(pg_.Url()));
      ASSERT_GT(copies_.back()->port, 0) << copies_.back()->process.Stderr();
    }
  }

  // Runs `options` against both copies without faults and checks the history it records.
  void RunAndCheck(LoadOptions options) {
    for (const auto& copy : copies_) options.ports.push_back(copy->port);
    Load load(options);
    load.Start();
    load.Wait();
    History history;
    history.ops = load.Ops();
    std::string error;
    // Read only after Wait has joined the clients, so no write of theirs can still change the
    // table.
    ASSERT_TRUE(ReadFinalTable(pg_.Url(), history, 30s, &error)) << error;
    ASSERT_FALSE(history.ops.empty());

    // Each client one operation at a time; the copy of each operation, as the Load chose it.
    std::map<int, std::size_t> sentTo;
    std::vector<std::vector<const Op*>> byClient(static_cast<std::size_t>(options.clients));
    // Ops come sorted by invocation, so each client's list keeps its own order and the index i
    // below is the sequence number PortFor expects. The pointers refer into history.ops, which
    // must not be resized while they are in use.
    for (const Op& op : history.ops) byClient.at(static_cast<std::size_t>(op.client)).push_back(&op);
    for (int c = 0; c < options.clients; ++c) {
      const auto& ops = byClient[static_cast<std::size_t>(c)];
      ASSERT_FALSE(ops.empty()) << "client " << c;
      for (std::size_t i = 0; i < ops.size(); ++i) {
        EXPECT_LE(ops[i]->invoked, ops[i]->completed);
        if (i > 0) {
          EXPECT_LE(ops[i - 1]->completed, ops[i]->invoked) << "client " << c;
        }
        ++sentTo[load.PortFor(c, i)];
      }
    }

    // Without faults every answer is certain.
    std::set<Kind> kinds;
    std::map<std::int64_t, int> creator;               // acknowledged creates' ids
    std::map<std::int64_t, std::set<std::string>> written;  // e-mails written to each id
    std::set<std::int64_t> deleted;
    for (const Op& op : history.ops) {
      kinds.insert(op.kind);
      // Only a fetch may report a missing user; an update or delete of a user already deleted must
      // still be answered as kOk.
      EXPECT_TRUE(op.outcome == Outcome::kOk ||
                  (op.outcome == Outcome::kNotFound && op.kind == Kind::kFetch))
          << "kind " << static_cast<int>(op.kind) << " status " << op.status << ": " << op.body;
      if (op.outcome != Outcome::kOk) continue;
      if (op.kind == Kind::kCreate) {
        // Ids stay in `creator` after a delete, so an id handed out again later is caught as well.
        EXPECT_TRUE(creator.emplace(*op.id, op.client).second) << "id given twice: " << *op.id;
        written[*op.id].insert(op.value->email);
      }
      if (op.kind == Kind::kDelete) deleted.insert(*op.id);
    }
    for (const Op& op : history.ops)
      if (op.kind == Kind::kUpdate && op.outcome == Outcome::kOk)
        written[*op.id].insert(op.value->email);
    EXPECT_EQ(kinds.size(), 5u);

    // Clients reach each other's users; what they read was written by someone.
    int othersUsers = 0;
    // Runs only once `written` is complete, because operations overlap: a list invoked at 1.0 s
    // and answered at 1.3 s may rightly show a user whose create was invoked at 1.1 s.
    for (const Op& op : history.ops) {
      if (op.kind == Kind::kUpdate || op.kind == Kind::kDelete || op.kind == Kind::kFetch) {
        const auto made = creator.find(*op.id);
        // Stops the test here, because the next line dereferences `made`.
        ASSERT_NE(made, creator.end()) << "an id no create answered: " << *op.id;
        othersUsers += made->second != op.client;
      }
      if (op.kind == Kind::kFetch && op.outcome == Outcome::kOk) {
        EXPECT_TRUE(written[*op.id].contains(op.value->email)) << op.body;
      }
      // An id nobody wrote gets an empty set from operator[], so the check fails for it instead of
      // throwing.
      for (const auto& [id, value] : op.listed)
        EXPECT_TRUE(written[id].contains(value.email)) << id << " " << value.email;
    }
    EXPECT_GT(othersUsers, 0);

    // The table holds every acknowledged create not deleted, and nothing unrecorded.
    std::set<std::int64_t> stored;
    for (const auto& [id, value] : history.finalTable) {
      stored.insert(id);
      EXPECT_TRUE(creator.contains(id)) << "a row no create answered: " << id;
      EXPECT_TRUE(written[id].contains(value.email)) << id << " " << value.email;
    }
    // Checks both directions: a created user is missing from the table exactly when some delete of
    // it was acknowledged.
    for (const auto& [id, client] : creator)
      EXPECT_EQ(stored.contains(id), !deleted.contains(id)) << "user " << id;

    // Each copy served exactly the operations sent to it, and both served some.
    for (const auto& copy : copies_) {
      const std::string out = copy->process.Stdout();
      std::size_t served = 0;
      // Counts the request lines in the copy's log. The match with sentTo is exact, so any extra
      // /users request made to a copy by this fixture, such as a probe, would break it.
      for (std::size_t at = 0; (at = out.find("Completed /users", at)) != std::string::npos; ++at)
        ++served;
      EXPECT_GT(sentTo[copy->port], 0u);
      EXPECT_EQ(served, sentTo[copy->port]) << "port " << copy->port;
    }
  }

  // Declared before copies_, so the copies are destroyed first, while their database still exists.
  pg_test::PgServer pg_;
  std::vector<std::unique_ptr<e2e::PgCopy>> copies_;
};

// With two ports, client i stays on copy i % 2, so each copy serves four clients.
TEST_F(LoadRun, EightClientsKeptToOneCopyEachOnKeptConnections) {
  LoadOptions options;
  options.duration = 3s;
  RunAndCheck(options);
}

// Here each client's consecutive operations go to different copies, so a user written through one
// copy can be read through the other.
TEST_F(LoadRun, EightClientsAlternatingCopiesOnAConnectionPerRequest) {
  LoadOptions options;
  options.alternate = true;
  options.keepAlive = false;
  options.duration = 1500ms;
  RunAndCheck(options);
}

}  // namespace
}  // namespace faults
