#pragma once

// What clients did to the register during a fault run, as the checker reads it: every operation
// with when it was sent, when it was answered and the answer.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace faults {

// How an operation ended, as far as the client can know.
enum class Outcome {
  kOk,       // answered 200 (a fetch or list: with what it read)
  kNotFound, // answered 404 "User not found": the user did not exist at some moment in between
  kFailed,   // answered with an error that says it did nothing (400, 405, a 500 of the statement)
  kUnknown,  // 503, another status, or no answer at all: it may or may not have taken effect
};

enum class Kind { kCreate, kUpdate, kDelete, kFetch, kList };

// A user's stored value: its name and e-mail. Writes carry values unique across the run, so every
// value seen traces back to the one write that made it.
struct Value {
  std::string name, email;
  friend bool operator==(const Value&, const Value&) = default;
};

struct Op {
  Kind kind = Kind::kFetch;
  int client = 0;  // which client sent it (each sends one operation at a time)
  // Seconds since the run began, on one steady clock: sent, and answered (or given up on).
  double invoked = 0, completed = 0;
  Outcome outcome = Outcome::kUnknown;
  // The user: for an update, delete or fetch the id asked for; for a create the id answered
  // (nullopt unless kOk).
  std::optional<std::int64_t> id;
  // What a create or update wrote; what a fetch answered kOk read.
  std::optional<Value> value;
  // What a list answered kOk read, in its order.
  std::vector<std::pair<std::int64_t, Value>> listed;
  int status = 0;     // the HTTP status, 0 when no answer came
  std::string body;   // the reply's body, for failure messages (cut short)
};

struct History {
  std::vector<Op> ops;
  // The table as read from the database once every fault was healed and the clients had stopped.
  std::vector<std::pair<std::int64_t, Value>> finalTable;
};

}  // namespace faults
