#include "platform/console/console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace platform::console {
namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string StampedLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

// Appends v / 10^digits with the fraction's trailing zeros dropped ("1.5", "1", "0.25").
void AppendFixed(std::string& out, std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  char buf[16];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = digits;
  while (buf[len - 1] == '0') --len;
  out.push_back('.');
  out.append(buf, static_cast<std::size_t>(len));
}

// The lines HoldLine keeps, each with its line feed; also PrintLine's buffer, so that a line costs
// no allocation once the thread has written one.
thread_local std::string held;

// Lines handed over by threads that gave their task up (PendHeld): written before any line written
// after them, with it. `pending` says whether there are any without taking the lock.
std::mutex pendingMu;
std::string pendingLines;
std::atomic<bool> pending = false;

}  // namespace

// The pending lines and then this thread's held ones in one write. The lock is held through the
// write, so that no line written after a pending one overtakes it.
void FlushHeld() {
  if (pending.load(std::memory_order_acquire)) {
    std::lock_guard lock(pendingMu);
    if (!pendingLines.empty()) {
      pendingLines.append(held);
      WriteAll(STDOUT_FILENO, pendingLines);
      pendingLines.clear();
      pending.store(false, std::memory_order_release);
      held.clear();
      return;
    }
  }
  if (!held.empty()) WriteAll(STDOUT_FILENO, held);
  held.clear();
}

void PrintLine(std::string_view line) {
  held.append(line).push_back('\n');
  FlushHeld();
}

void HoldLine(std::string_view line) { held.append(line).push_back('\n'); }

bool Holding() { return !held.empty(); }

bool PendHeld() {
  if (held.empty()) return false;
  std::lock_guard lock(pendingMu);
  const bool first = pendingLines.empty();
  pendingLines.append(held);
  pending.store(true, std::memory_order_release);
  held.clear();
  return first;
}

void FlushPending() {
  if (!pending.load(std::memory_order_acquire)) return;
  std::lock_guard lock(pendingMu);
  if (!pendingLines.empty()) WriteAll(STDOUT_FILENO, pendingLines);
  pendingLines.clear();
  pending.store(false, std::memory_order_release);
}

void Log(std::string_view message) { WriteAll(STDERR_FILENO, StampedLine(message)); }

void Fatal(std::string_view message) {
  FlushPending();
  Log(message);
  // Other threads may hold the database or sockets; leave without running destructors.
  ::_exit(1);
}

void AppendEscaped(std::string& out, std::string_view text, ControlEscape form) {
  const bool percent = form == ControlEscape::kPercentHex;
  const char* const hex = percent ? "0123456789ABCDEF" : "0123456789abcdef";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out.push_back(c);
      continue;
    }
    out.append(percent ? "%" : "\\x");
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
}

std::string DurationText(std::int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  std::string out;
  // Unsigned magnitude so that the most negative value needs no special case.
  std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    out.push_back('-');
    u = ~u + 1;
  }
  constexpr std::uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  if (u < kMicro) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < kMilli) {
    AppendFixed(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < kSecond) {
    AppendFixed(out, u, 6);
    out += "ms";
  } else {
    const std::uint64_t totalSeconds = u / kSecond;
    const std::uint64_t hours = totalSeconds / 3600;
    const std::uint64_t minutes = totalSeconds / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (totalSeconds >= 60) out += std::to_string(minutes) + "m";
    AppendFixed(out, u % (60 * kSecond), 9);
    out.push_back('s');
  }
  return out;
}

}  // namespace platform::console
