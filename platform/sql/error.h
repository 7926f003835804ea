#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::sql {

// A failure of the SQL layer: an error reported by the engine, the no-row error of a single-row
// query, a column that cannot be read into its destination, or a misuse of the API.
class Error {
 public:
  // An error the engine reported under result code `code`, as its driver words it.
  static Error FromEngine(int code, std::string text);
  // An error reported by a database server: "message (SQLSTATE)", or just the message when the
  // server gave no state.
  static Error FromServer(std::string_view message, std::string_view sqlstate);
  // The database cannot serve now (unreachable, restarting, read-only, out of connections, too
  // slow): the caller may try again later. `text` is safe to show to a client.
  static Error Unavailable(std::string text);
  static Error NoRows();
  // A column that could not be read: "sql: Scan error on column index 2, name \"email\": <inner>".
  static Error Scan(int column, std::string_view columnName, std::string_view inner);
  // A misuse of the layer itself (wrong number of arguments, reading a closed cursor, ...).
  static Error Usage(std::string text);

  const std::string& Text() const { return text_; }
  // The engine's result code, or 0 when the error does not come from the engine.
  int Code() const { return code_; }
  bool IsNoRows() const { return kind_ == Kind::kNoRows; }
  bool IsScan() const { return kind_ == Kind::kScan; }
  bool IsUnavailable() const { return kind_ == Kind::kUnavailable; }

 private:
  enum class Kind : unsigned char { kEngine, kNoRows, kScan, kUsage, kUnavailable };
  Error(Kind kind, int code, std::string text) : text_(std::move(text)), code_(code), kind_(kind) {}

  std::string text_;
  int code_ = 0;
  Kind kind_;
};

template <class T>
using Result = std::expected<T, Error>;

// Called with the SQLSTATE (empty when there is none: a deadline passed, say) of every failure a
// database server's driver reports, on the thread that meets it, so that failures can be counted;
// set it before the first statement. Drivers call NotifyServerError.
using ServerErrorObserver = void (*)(std::string_view sqlstate);
void SetServerErrorObserver(ServerErrorObserver observer);
void NotifyServerError(std::string_view sqlstate);

// Appends `text` between double quotes, escaping quotes, backslashes and control bytes.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace platform::sql
