// Several copies of users-server-pg sharing one PostgreSQL database, a database that goes away
// and comes back, and the start-up failures of the PostgreSQL program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "pg_copy.h"
#include "server_process.h"
#include "tests/pgserver/pg_server.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Each test gets a PostgreSQL server of its own through pg_ and starts the copies it needs; a skip
// in SetUp keeps the test body from running.
class PgCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pg_.Available()) GTEST_SKIP() << pg_.Reason();
  }

  // Starts `n` copies at once, each on an ephemeral port of the loopback; their ports, read from
  // the start lines.
  std::vector<int> StartCopies(int n, const std::string& maxConns = "") {
    // Copies from an earlier call stay in copies_, so only those from here on are waited for and
    // returned.
    const std::size_t first = copies_.size();
    for (int i = 0; i < n; ++i) {
      dirs_.push_back(std::make_unique<TempDir>());
      auto copy = std::make_unique<ServerProcess>(dirs_.back()->Path());
      copy->SetBinary(PgBinary());
      copy->SetEnv("USERS_DATABASE_URL", pg_.Url());
      copy->SetEnv("USERS_ADDR", "127.0.0.1:0");
      if (!maxConns.empty()) copy->SetEnv("USERS_DB_MAX_CONNS", maxConns);
      // Starts without waiting. The start lines are read in a second loop, so that the copies
      // really do start side by side and meet the same empty database.
      copy->Start();
      copies_.push_back(std::move(copy));
    }
    std::vector<int> ports;
    for (std::size_t i = first; i < copies_.size(); ++i) {
      ports.push_back(copies_[i]->WaitStartLine());
      // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed copy's
      // port is still returned, so callers check the ports before using them.
      EXPECT_GT(ports.back(), 0) << copies_[i]->Stderr();
    }
    return ports;
  }

  // Members are destroyed in reverse order: the processes go first, then their directories, then
  // the database they use.
  pg_test::PgServer pg_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::vector<std::unique_ptr<ServerProcess>> copies_;
};

TEST_F(PgCopies, AUserCreatedThroughOneCopyIsReadUpdatedAndDeletedThroughTheOther) {
  // Several start at once against the empty database: none may fail making the table.
  const std::vector<int> ports = StartCopies(4);
  for (const int port : ports) ASSERT_GT(port, 0);
  // Four copies race to create the table, but two are enough for the requests. Each change is made
  // through one and read through the other.
  const int a = ports[0], b = ports[1];
  const Response created = DoOn(a, "POST", "/users", R"({"name":"Ann","email":"ann@x"})");
  EXPECT_EQ(created.body, "{\"id\":1,\"name\":\"Ann\",\"email\":\"ann@x\"}\n");
  EXPECT_EQ(DoOn(b, "GET", "/users/?id=1").body, created.body);
  EXPECT_EQ(DoOn(b, "PUT", "/users/?id=1", R"({"name":"Anna","email":"anna@x"})").body,
            "{\"id\":1,\"name\":\"Anna\",\"email\":\"anna@x\"}\n");
  EXPECT_EQ(DoOn(a, "GET", "/users").body, "[{\"id\":1,\"name\":\"Anna\",\"email\":\"anna@x\"}]\n");
  // The e-mail is unique across copies.
  const Response dup = DoOn(a, "POST", "/users", R"({"name":"Other","email":"anna@x"})");
  EXPECT_EQ(dup.status, 500);
  EXPECT_EQ(dup.body, "duplicate key value violates unique constraint \"users_email_key\" (23505)\n");
  EXPECT_EQ(DoOn(b, "DELETE", "/users/?id=1").status, 200);
  EXPECT_EQ(DoOn(a, "GET", "/users/?id=1").status, 404);
  // With no users left the list is the JSON null, not an empty array.
  EXPECT_EQ(DoOn(a, "GET", "/users").body, "null\n");
  for (auto& c : copies_) EXPECT_TRUE(c->Running()) << c->Stderr();
}

TEST_F(PgCopies, EightClientsCreatingThroughBothGetUniqueIdsAndEveryUserIsStored) {
  // Fewer connections than clients: some requests wait for one, parked.
  const std::vector<int> ports = StartCopies(2, "3");
  ASSERT_GT(ports[0], 0);
  ASSERT_GT(ports[1], 0);
  constexpr int kClients = 8, kEach = 40;
  std::vector<std::vector<long long>> ids(kClients);
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      // Even clients talk to the first copy, odd ones to the second.
      Client client(ports[c % 2]);
      for (int i = 0; i < kEach; ++i) {
        client.Send(Request("POST", "/users", CreateBody(c, i)));
        const Response r = client.Read();
        // IdOf gives -1 for anything but a 200 with an id, so one test covers both a bad status
        // and an unexpected body. The client then stops and leaves its reply for the check after
        // the join.
        if (IdOf(r) < 0) {
          failures[c] = std::to_string(r.status) + " " + r.body;
          return;
        }
        ids[c].push_back(IdOf(r));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<long long> unique;
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(failures[c], "") << "client " << c;
    unique.insert(ids[c].begin(), ids[c].end());
  }
  // 8 clients times 40 creates is 320. An id given out twice would collapse in the set and make it
  // smaller.
  EXPECT_EQ(unique.size(), std::size_t{kClients * kEach});
  // Every acknowledged id is stored, and nothing else.
  std::set<long long> stored;
  for (const std::string& id : pg_.Query("SELECT id FROM users")) stored.insert(std::stoll(id));
  // Comparing whole sets catches both a lost user and a row that no client was told about.
  EXPECT_EQ(stored, unique);
}

TEST_F(PgCopies, RequestsFailOnlyWhileTheDatabaseIsDownThenAllSucceedAgain) {
  const int port = StartCopies(1)[0];
  ASSERT_GT(port, 0);
  ASSERT_EQ(IdOf(DoOn(port, "POST", "/users", R"({"name":"Ann","email":"ann@x"})")), 1);

  // Both times are kept because a request is judged by whether it overlapped the outage, which is
  // known only after the threads have ended.
  struct Outcome {
    Clock::time_point sent, answered;
    bool ok;
    std::string text;
  };
  constexpr int kClients = 4;
  std::vector<std::vector<Outcome>> outcomes(kClients);
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      Client client(port);
      for (int i = 0; !stop; ++i) {
        // Rounds 0, 3, 6 and so on create a user; the two between them fetch user 1, which exists
        // throughout.
        const bool write = i % 3 == 0;
        const auto sent = Clock::now();
        client.Send(write ? Request("POST", "/users", CreateBody(c, i))
                          : Request("GET", "/users/?id=1"));
        const Response r = client.Read();
        const bool ok = write ? IdOf(r) > 0 : r.status == 200;
        outcomes[c].push_back({sent, Clock::now(), ok, std::to_string(r.status) + " " + r.body});
        if (!r.ok) return;  // the server closed the connection: that is a failure too
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Taken before the stop begins, as upFrom is taken after the start has returned, so the span
  // between them covers the whole outage.
  const auto downFrom = Clock::now();
  ASSERT_TRUE(pg_.Stop());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(pg_.Start()) << pg_.Log();
  const auto upFrom = Clock::now();
  // Leaves time for requests sent after the restart; without them the check on after would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  stop = true;
  for (auto& t : threads) t.join();

  int before = 0, during = 0, failedDuring = 0, after = 0;
  for (const auto& client : outcomes) {
    for (const Outcome& o : client) {
      // Only a request answered before downFrom or sent after upFrom must succeed. With downFrom
      // at 500 ms, one sent at 495 and answered at 505 counts as during, since the stop may have
      // hit it.
      if (o.answered < downFrom) {
        ++before;
        EXPECT_TRUE(o.ok) << "before the stop: " << o.text;
      } else if (o.sent > upFrom) {
        ++after;
        EXPECT_TRUE(o.ok) << "after the start: " << o.text;
      } else {
        ++during;
        // A success is allowed here, as the request may have finished just before the stop or
        // begun just before upFrom.
        if (!o.ok) {
          ++failedDuring;
          // Unavailable, never "not found" for the user that exists.
          EXPECT_TRUE(o.text.starts_with("503 database unavailable: ")) << o.text;
        }
      }
    }
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(failedDuring, 0) << "the stop went unnoticed";
  EXPECT_GT(after, 0);
  EXPECT_TRUE(copies_[0]->Running());
}

TEST_F(PgCopies, AMissingOrUnreachableDatabaseUrlIsOneFatalLineAndExitStatusOne) {
  const struct {
    const char* name;
    std::string url;
    std::string message;
  } cases[] = {
      {"missing", "",
       "USERS_DATABASE_URL is not set: give the PostgreSQL connection string or URI, e.g. "
       "postgresql://users@db.example/users"},
      {"nothing listens", "host=/nonexistent-dir user=postgres",
       "database unavailable: cannot connect (08001)"},
      {"no such database", pg_.Url() + " dbname=nope",
       "database unavailable: cannot connect (3D000)"},
      // libpq would quote the URL, password and all.
      {"malformed URI", "postgresql://u:s3cret%zz@h/db",
       "invalid database URL: invalid percent-encoded token: \"...\""},
      {"bad timeout", pg_.Url(), "USERS_DB_TIMEOUT: \"5 s\" is not a duration from 1ms to 24h, "
                                 "such as 5s, 250ms or 1m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServerProcess server(dir.Path());
    server.SetBinary(PgBinary());
    // An empty value counts as missing, so that it overrides one the test runner may have.
    server.SetEnv("USERS_DATABASE_URL", c.url);
    server.SetEnv("USERS_ADDR", "127.0.0.1:0");
    // This case has a working URL, so the timeout setting is the only thing left to stop the
    // start.
    if (std::string_view(c.name) == "bad timeout") server.SetEnv("USERS_DB_TIMEOUT", "5 s");
    server.Start();
    EXPECT_EQ(server.WaitExit(), 1);
    EXPECT_EQ(server.Stdout(), "");
    // The fatal line is the last; a failure to connect is logged before it with its detail.
    std::string err = server.Stderr();
    // Looks through all of stderr before it is cut to the last line, so a password in an earlier
    // line is found too.
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    // The search starts at size minus 2 to step over the final newline: in "a\nb\n" it finds index
    // 1 and keeps "b\n". With a single line there is no earlier newline and the whole text is
    // kept.
    err = err.substr(err.rfind('\n', err.size() - 2) == std::string::npos
                         ? 0
                         : err.rfind('\n', err.size() - 2) + 1);
    // The time stamp "YYYY/MM/DD hh:mm:ss " takes 10 + 1 + 8 + 1 = 20 characters. ASSERT, because
    // substr(20) throws on a shorter text.
    ASSERT_GE(err.size(), 20u) << err;
    EXPECT_TRUE(std::regex_match(err.substr(0, 20),
                                 std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << err;
    EXPECT_EQ(err.substr(20), c.message + "\n");
  }
}

}  // namespace
}  // namespace e2e
