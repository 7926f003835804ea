#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::console {

// Writes `line` and one line feed to standard output in a single write, so that lines written by
// different threads never mix. A failed write is ignored. Lines this thread holds go first, in
// the same write.
void PrintLine(std::string_view line);

// Holds `line` for the calling thread instead of writing it now: it goes out with the thread's next
// PrintLine, in the same write, or at FlushHeld. This saves a request's first log line a write of
// its own when its last comes a moment later. Whoever lets the thread do something else first
// calls FlushHeld (before sending the reply) or PendHeld (before parking the task), so that held
// lines are never late and never overtaken.
void HoldLine(std::string_view line);
// True when this thread holds lines.
bool Holding();
// Writes the pending lines and those this thread holds, if any, in one write.
void FlushHeld();
// Hands the lines this thread holds to the process's pending lines, which go out, in one write,
// before the next line any thread writes, or at FlushPending. True when none were pending before:
// the caller then sees that FlushPending runs soon (once its event loop is done with the work at
// hand), which bounds how late they can be.
bool PendHeld();
void FlushPending();

// The process logger: "YYYY/MM/DD HH:MM:SS message" in local time on standard error, one write,
// a line feed added unless the message ends in one.
void Log(std::string_view message);

// Logs `message`, then ends the process at once with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// How AppendEscaped writes a control byte (below 0x20, and 0x7F).
enum class ControlEscape {
  kPercentHex,    // %1B: upper-case hex
  kBackslashHex,  // \x1b: lower-case hex
};

// Appends `text` to `out` with each control byte escaped in `form`, so that no text can split or
// forge a log line; every other byte (0x80 and up included) is appended as it is.
void AppendEscaped(std::string& out, std::string_view text, ControlEscape form);

// A span of nanoseconds as text: 0s, 999ns, 1.5µs, 1.234567ms, 1m1.5s, 1h0m0s.
std::string DurationText(std::int64_t nanoseconds);

}  // namespace platform::console
