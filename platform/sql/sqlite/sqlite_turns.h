#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/task/suspend.h"

namespace platform::sql {

// Turns between one handle's own reads and writes, so that they wait for each other inside the
// process instead of meeting each other's file locks in the engine, which fail at once. Reads share
// a turn; a write has one to itself. A read that arrives while a write runs or waits for its turn
// is parked (its task, not its thread) until that write is done; a write waits only for the reads
// already admitted. Reads parked during a write are admitted before the next write may start, so
// neither side starves. Writes must come one at a time (the handle's write lane sees to that).
// A read that is not contended costs one compare-and-swap to begin and one subtraction to end.
class Turns {
 public:
  void BeginRead();
  void EndRead();
  // Blocks the calling thread until the admitted reads are done.
  void BeginWrite();
  void EndWrite();
  // Reads now parked, for tests.
  std::size_t Parked();

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;

  // kWriter while a write runs or waits; below it, the number of admitted reads.
  std::atomic<std::uint32_t> state_{0};
  std::mutex mu_;                    // guards parked_, and orders parking against EndWrite
  std::vector<task::Resume> parked_;  // reads waiting for the write to end
};

// A read turn held until destruction or End.
class ReadTurn {
 public:
  ReadTurn() = default;
  explicit ReadTurn(Turns& turns) : turns_(&turns) { turns.BeginRead(); }
  ReadTurn(ReadTurn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
  ReadTurn& operator=(ReadTurn&& other) noexcept {
    if (this != &other) {
      End();
      turns_ = std::exchange(other.turns_, nullptr);
    }
    return *this;
  }
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;
  ~ReadTurn() { End(); }

  void End() {
    if (turns_ != nullptr) std::exchange(turns_, nullptr)->EndRead();
  }

 private:
  Turns* turns_ = nullptr;
};

// The write turn, held for a scope.
class WriteTurn {
 public:
  explicit WriteTurn(Turns& turns) : turns_(turns) { turns_.BeginWrite(); }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  ~WriteTurn() { turns_.EndWrite(); }

 private:
  Turns& turns_;
};

}  // namespace platform::sql
