#include "platform/sql/sqlite/sqlite_engine.h"

#include <charconv>
#include <string>

namespace platform::sql::detail {

Error EngineError(int code, std::string_view message) {
  // The description belongs to the primary code; the extended part only shows in the number.
  const char* described = sqlite3_errstr(code & 0xff);
  const std::string_view description = described != nullptr ? described : "";
  std::string text;
  text.reserve(description.size() + message.size() + 32);
  text.append(description);
  if (message != description) {
    text.append(": ");
    text.append(message);
  }
  text.append(" (");
  char buf[16];
  text.append(buf, std::to_chars(buf, buf + sizeof buf, code).ptr);
  text.push_back(')');
  if (code == SQLITE_BUSY) text.append(" (SQLITE_BUSY)");
  return Error::FromEngine(code, std::move(text));
}

}  // namespace platform::sql::detail
