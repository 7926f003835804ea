// Reads and writes of the real binary at the same time: none may fail the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server_process.h"

namespace e2e {
namespace {

// Sends no Connection header, so under HTTP/1.1 the connection stays open and each thread below
// can reuse its one client.
std::string Request(const std::string& method, const std::string& target, const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

TEST(MixedLoad, ReadersOfAnExistingUserAndWritersAllSucceed) {
  TempDir dir;
  ServerProcess server(dir.Path());
  server.Start();
  ASSERT_TRUE(server.WaitListening()) << server.Stderr();
  const std::string ann = "{\"id\":1,\"name\":\"Ann\",\"email\":\"ann@x\"}\n";
  ASSERT_EQ(Do("POST", "/users", R"({"name":"Ann","email":"ann@x"})").body, ann);

  constexpr int kReaders = 6, kWriters = 3;
  // One deadline for all threads, checked before each request: a request already sent is still
  // read and judged.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<int> reads = 0;
  // A slot per thread, readers at 0 to 5 and writers at 6 to 8. Both vectors get their full size
  // before any thread starts and each thread writes only its own slot, so no lock is needed.
  std::vector<std::string> failures(kReaders + kWriters);
  std::vector<std::vector<std::string>> created(kWriters);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      Client c;  // one keep-alive connection per reader, alternating fetch and list
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        const bool list = i % 2 == 1;
        c.Send(Request("GET", list ? "/users" : "/users/?id=1"));
        const Response resp = c.Read();
        ++reads;
        // Writers add users meanwhile, so a list is checked only for starting with user 1, while
        // the single fetch must match Ann's reply byte for byte.
        if (resp.status != 200 || (!list && resp.body != ann) ||
            (list && resp.body.rfind("[{\"id\":1,", 0) != 0)) {
          failures[r] = std::to_string(resp.status) + " " + resp.body;
          return;
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Client c;
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        // Writer and round make the e-mail unique: writer 2 in round 5 sends "2-5@x".
        const std::string email = std::to_string(w) + "-" + std::to_string(i) + "@x";
        c.Send(Request("POST", "/users", "{\"name\":\"W\",\"email\":\"" + email + "\"}"));
        const Response resp = c.Read();
        if (resp.status != 200) {
          failures[kReaders + w] = std::to_string(resp.status) + " " + resp.body;
          return;
        }
        // Reached only after a 200, so this holds just the acknowledged writes.
        created[w].push_back(email);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  EXPECT_GT(reads.load(), 0);

  // Every acknowledged write is stored.
  const std::string all = Do("GET", "/users").body;
  std::size_t total = 0;
  for (const auto& emails : created) {
    EXPECT_FALSE(emails.empty());
    total += emails.size();
    for (const auto& email : emails)
      EXPECT_NE(all.find("\"email\":\"" + email + "\""), std::string::npos) << email;
  }
  std::size_t rows = 0;
  for (std::size_t at = all.find("\"id\":"); at != std::string::npos; at = all.find("\"id\":", at + 1)) ++rows;
  // The extra row is Ann, created before the threads. A higher count would mean a write was stored
  // twice or without being acknowledged.
  EXPECT_EQ(rows, total + 1);
  EXPECT_TRUE(server.Running());
}

}  // namespace
}  // namespace e2e
