/*
 * Checks the order in which Turns admits reads and writes: reads overlap, a write runs alone, and
 * neither side is passed over when both wait. The tests hold a turn on one thread, let another
 * block in BeginRead or BeginWrite, then release the turn and look at flags the threads set.
 * Parked() tells them when a read has blocked. Each Begin is matched by its End on the same
 * thread.
 */
#include "platform/sql/sqlite/sqlite_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace platform::sql {
namespace {

using namespace std::chrono_literals;

// Waits until `ready` holds, for at most a few seconds.
template <class Pred>
bool Eventually(Pred ready) {
  for (int i = 0; i < 5000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return ready();
}

TEST(Turns, ReadsShareATurnWithoutWaiting) {
  Turns turns;
  turns.BeginRead();
  turns.BeginRead();
  EXPECT_EQ(turns.Parked(), 0u);
  turns.EndRead();
  turns.EndRead();
  turns.BeginWrite();  // would block forever had a read been left counted
  turns.EndWrite();
}

TEST(Turns, AReadWaitsForTheWriteInProgress) {
  Turns turns;
  turns.BeginWrite();
  std::atomic<bool> admitted = false;
  std::thread reader([&] {
    turns.BeginRead();
    admitted = true;
    turns.EndRead();
  });
  // Once the read is parked, the false flag below means it was held back, not that its thread had
  // yet to start.
  ASSERT_TRUE(Eventually([&] { return turns.Parked() == 1; }));
  EXPECT_FALSE(admitted);
  turns.EndWrite();
  reader.join();
  EXPECT_TRUE(admitted);
}

TEST(Turns, AWriteWaitsForTheReadsAlreadyAdmittedAndHoldsOffNewOnes) {
  Turns turns;
  turns.BeginRead();
  std::atomic<bool> writing = false;
  std::thread writer([&] {
    turns.BeginWrite();
    writing = true;
    // Keeps the write open long enough for a read let in too early to see the flag set.
    std::this_thread::sleep_for(20ms);
    writing = false;
    turns.EndWrite();
  });
  // Parked() counts the late read but not the waiting write, so the writer gets time to reach
  // BeginWrite instead of being polled for.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(writing);
  // Arriving while the write waits, this read goes after it.
  std::atomic<bool> lateRead = false;
  std::atomic<bool> sawWrite = false;
  std::thread late([&] {
    turns.BeginRead();
    lateRead = true;
    sawWrite = writing.load();
    turns.EndRead();
  });
  ASSERT_TRUE(Eventually([&] { return turns.Parked() == 1; }));
  EXPECT_FALSE(lateRead);
  turns.EndRead();
  writer.join();
  late.join();
  EXPECT_TRUE(lateRead);
  EXPECT_FALSE(sawWrite);
}

TEST(Turns, ReadsParkedDuringAWriteGoBeforeTheNextWrite) {
  Turns turns;
  turns.BeginWrite();
  // The first latch shows that both reads are in; the second keeps their turns open until the test
  // has looked at the writer.
  std::latch admitted(2), release(1);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      turns.BeginRead();
      admitted.count_down();
      release.wait();
      turns.EndRead();
    });
  }
  ASSERT_TRUE(Eventually([&] { return turns.Parked() == 2; }));
  std::atomic<bool> secondWrite = false;
  turns.EndWrite();
  std::thread writer([&] {
    turns.BeginWrite();
    secondWrite = true;
    turns.EndWrite();
  });
  admitted.wait();  // both reads run although a write is waiting
  // Gives the writer time to reach BeginWrite while both reads still hold their turns.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(secondWrite);
  release.count_down();
  for (auto& r : readers) r.join();
  writer.join();
  EXPECT_TRUE(secondWrite);
}

TEST(Turns, ManyReadersAndOneWriterNeverOverlap) {
  Turns turns;
  std::atomic<int> reading = 0;
  std::atomic<bool> writing = false;
  std::atomic<int> overlaps = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        turns.BeginRead();
        // Both sides raise their own mark before looking at the other's. In the opposite order,
        // both could look first and miss an overlap.
        ++reading;
        if (writing) ++overlaps;
        --reading;
        turns.EndRead();
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    turns.BeginWrite();
    writing = true;
    if (reading != 0) ++overlaps;
    writing = false;
    turns.EndWrite();
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
}  // namespace platform::sql
