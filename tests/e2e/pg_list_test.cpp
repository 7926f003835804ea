// The list of users-server-pg, read page by page while it goes out: exact at every size, rows
// changed during a slow transfer, failures after the first bytes, and a slow reader that does not
// keep other requests from the database.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "http_client.h"
#include "pg_copy.h"
#include "server_process.h"
#include "tests/pgserver/pg_server.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A receive window small enough that the server waits for the reader long before the list ends.
constexpr int kSlowWindow = 4096;

std::string ListRequest() { return "GET /users HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"; }

class PgList : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pg_.Available()) GTEST_SKIP() << pg_.Reason();
  }

  int Start(const std::string& maxConns = "") {
    server_ = std::make_unique<ServerProcess>(dir_.Path());
    server_->SetBinary(PgBinary());
    server_->SetEnv("USERS_DATABASE_URL", pg_.Url());
    server_->SetEnv("USERS_ADDR", "127.0.0.1:0");
    if (!maxConns.empty()) server_->SetEnv("USERS_DB_MAX_CONNS", maxConns);
    server_->Start();
    return server_->WaitStartLine();
  }

  // Appends users first..last straight into the table; names `pad` characters long.
  void Insert(int first, int last, int pad = 8) {
    const auto r = pg_.Query("INSERT INTO users (name, email) SELECT repeat('n', " +
                             std::to_string(pad) + ") || i, 'e' || i || '@x' FROM generate_series(" +
                             std::to_string(first) + ", " + std::to_string(last) + ") i");
    ASSERT_TRUE(r.empty() || r[0].rfind("ERROR", 0) != 0) << r[0];
  }

  // The list as the table holds it now, in the reply's JSON.
  std::string Expected() const {
    const std::vector<std::string> rows = pg_.Query("SELECT id, name, email FROM users ORDER BY id");
    if (rows.empty()) return "null\n";
    std::string out = "[";
    for (const std::string& row : rows) {
      const std::size_t a = row.find('|'), b = row.find('|', a + 1);
      if (out.size() > 1) out += ',';
      out += "{\"id\":" + row.substr(0, a) + ",\"name\":\"" + row.substr(a + 1, b - a - 1) +
             "\",\"email\":\"" + row.substr(b + 1) + "\"}";
    }
    return out + "]\n";
  }

  pg_test::PgServer pg_;
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

std::vector<long long> Ids(const std::string& body) {
  static const std::regex id(R"(\{"id":(-?\d+),)");
  std::vector<long long> ids;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), id); it != std::sregex_iterator();
       ++it) {
    ids.push_back(std::stoll((*it)[1]));
  }
  return ids;
}

TEST_F(PgList, EveryRowOnceInIdOrderAtEverySizeWithTheFramingOfItsLength) {
  const int port = Start();
  ASSERT_GT(port, 0) << server_->Stderr();
  const struct {
    const char* name;
    int upTo;  // users 1..upTo in the table
    bool chunked;
  } cases[] = {
      {"empty", 0, false},
      {"one row", 1, false},
      {"2045 bytes", 45, false},
      {"2091 bytes", 46, true},
      {"several pages", 2600, true},
  };
  int have = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.upTo > have) Insert(have + 1, c.upTo);
    have = c.upTo;
    const std::string expected = Expected();
    const Response r = DoOn(port, "GET", "/users");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(r.chunked, c.chunked) << expected.size();
    EXPECT_EQ(r.Header("Content-Length") != nullptr, !c.chunked);
    EXPECT_EQ(*r.Header("Content-Type"), "application/json");
  }
  // HTTP/1.0: no chunks, the end of the connection ends the body.
  Client old(port);
  old.Send("GET /users HTTP/1.0\r\n\r\n");
  const Response r = old.Read();
  EXPECT_EQ(r.body, Expected());
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.Header("Content-Length"), nullptr);
}

TEST_F(PgList, RowsChangedDuringASlowTransferAndAFetchOnTheOnlyConnectionMeanwhile) {
  // One connection: the fetch below only gets it because the list holds none between pages.
  const int port = Start("1");
  ASSERT_GT(port, 0) << server_->Stderr();
  constexpr int kRows = 60000;  // about 10 MB of JSON, far more than socket buffers hold
  Insert(1, kRows, 150);

  Client slow(port, kSlowWindow);
  slow.Send(ListRequest());
  ASSERT_TRUE(slow.Prefetch(64 * 1024));
  const auto sent = Clock::now();
  const Response fetched = DoOn(port, "GET", "/users/?id=3");
  EXPECT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));
  // Behind the reader: gone after it was sent. Ahead: gone before, or added.
  EXPECT_TRUE(pg_.Query("DELETE FROM users WHERE id IN (5, " + std::to_string(kRows - 10) + ")").empty());
  EXPECT_TRUE(pg_.Query("UPDATE users SET name = 'changed' WHERE id = " + std::to_string(kRows - 5)).empty());
  Insert(kRows + 1, kRows + 1);

  const Response r = slow.Read();
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(r.chunked);
  const std::vector<long long> ids = Ids(r.body);
  ASSERT_EQ(ids.size(), std::size_t{kRows});  // one deleted ahead, one added
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << i;
  EXPECT_EQ(ids[4], 5);
  EXPECT_EQ(ids.back(), kRows + 1);
  EXPECT_EQ(r.body.find("\"id\":" + std::to_string(kRows - 10) + ","), std::string::npos);
  EXPECT_NE(r.body.find("{\"id\":" + std::to_string(kRows - 5) + ",\"name\":\"changed\""),
            std::string::npos);
  EXPECT_EQ(r.body.substr(r.body.size() - 2), "]\n");
}

TEST_F(PgList, AFailureBeforeTheFirstBytesIs500AndOneAfterThemCutsTheReply) {
  const int port = Start();
  ASSERT_GT(port, 0) << server_->Stderr();
  Insert(1, 3000);
  const std::string unreadable =
      "sql: Scan error on column index 1, name \"name\": converting NULL to string is "
      "unsupported\n";

  // An unreadable row on a later page: the first pages went out already.
  ASSERT_TRUE(pg_.Query("UPDATE users SET name = NULL WHERE id = 2500").empty());
  Client cut(port);
  cut.Send(ListRequest());
  const Response late = cut.Read();
  EXPECT_EQ(late.status, 200);
  EXPECT_TRUE(late.chunked);
  EXPECT_FALSE(late.ok) << "the reply ended as if whole";
  EXPECT_GT(late.body.size(), 2048u);

  ASSERT_TRUE(pg_.Query("UPDATE users SET name = NULL WHERE id = 10").empty());
  const Response early = DoOn(port, "GET", "/users");
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, unreadable);
  ASSERT_TRUE(pg_.Query("UPDATE users SET name = 'x' WHERE name IS NULL").empty());

  // The database goes away while a slow reader is part way through.
  Insert(3001, 60000, 150);
  Client slow(port, kSlowWindow);
  slow.Send(ListRequest());
  ASSERT_TRUE(slow.Prefetch(64 * 1024));
  ASSERT_TRUE(pg_.Stop());
  const Response stopped = slow.Read();
  EXPECT_TRUE(stopped.chunked);
  EXPECT_FALSE(stopped.ok) << "the reply ended as if whole";
  ASSERT_TRUE(pg_.Start()) << pg_.Log();

  const Response again = DoOn(port, "GET", "/users");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.body, Expected());
  EXPECT_TRUE(server_->Running());
  EXPECT_NE(server_->Stderr().find(unreadable), std::string::npos) << server_->Stderr();
}

}  // namespace
}  // namespace e2e
