/*
 * Builds the layer's errors, each a kind with its finished message text, and passes the SQLSTATEs
 * of server failures to one process-wide observer.
 */
#include "platform/sql/error.h"

#include <atomic>
#include <charconv>

namespace platform::sql {
namespace {

void AppendInt(std::string& out, long long value) {
  // Holds any 64-bit value (at most 19 digits and a sign), so to_chars cannot run out of room and
  // its error code goes unread.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

}  // namespace

Error Error::FromEngine(int code, std::string text) {
  return Error(Kind::kEngine, code, std::move(text));
}

namespace {
std::atomic<ServerErrorObserver> serverErrorObserver{nullptr};
}  // namespace

void SetServerErrorObserver(ServerErrorObserver observer) { serverErrorObserver = observer; }

void NotifyServerError(std::string_view sqlstate) {
  // Loaded once, so the pointer tested is the one called even if another thread replaces it
  // meanwhile.
  if (const ServerErrorObserver observe = serverErrorObserver.load(std::memory_order_relaxed))
    observe(sqlstate);
}

Error Error::FromServer(std::string_view message, std::string_view sqlstate) {
  std::string text(message);
  if (!sqlstate.empty()) {
    text.append(" (");
    text.append(sqlstate);
    text.push_back(')');
  }
  // The state survives only in the text: Code() gives 0 here, as for errors that no engine
  // reported.
  return Error(Kind::kEngine, 0, std::move(text));
}

Error Error::Unavailable(std::string text) {
  return Error(Kind::kUnavailable, 0, std::move(text));
}

Error Error::NoRows() { return Error(Kind::kNoRows, 0, "sql: the query returned no row"); }

Error Error::Scan(int column, std::string_view columnName, std::string_view inner) {
  std::string text = "sql: Scan error on column index ";
  AppendInt(text, column);
  text.append(", name ");
  AppendQuoted(text, columnName);
  text.append(": ");
  text.append(inner);
  return Error(Kind::kScan, 0, std::move(text));
}

Error Error::Usage(std::string text) { return Error(Kind::kUsage, 0, std::move(text)); }

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for control bytes
    // where char is signed.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7f) {
      // Two hex digits, high half first: byte 0x1b gives \x1b.
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace platform::sql
