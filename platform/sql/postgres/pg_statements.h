#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::sql::detail {

// The SQLSTATE of a run of a statement the server does not have (any more).
inline constexpr std::string_view kNoSuchStatement = "26000";

// The statements prepared on one connection, so that each text is parsed and planned by the
// server once per connection rather than at every run. A statement is known by its text and the
// types of its parameters. Bounded: past kMax texts, statements run unprepared.
class PgStatements {
 public:
  static constexpr std::size_t kMax = 64;

  // The key of `sql` run with parameters of these type ids.
  static std::string Key(std::string_view sql, const unsigned* types, std::size_t count);

  // The name the statement is prepared under, or nullptr.
  const std::string* Find(const std::string& key) const;
  // A fresh name for a statement about to be prepared, or nullptr when kMax are known already.
  const std::string* Add(const std::string& key);
  // The statement could not be prepared.
  void Remove(const std::string& key);
  // The server no longer has (some of) them: every one is prepared again, under new names, so a
  // name that survived on the server is never prepared twice.
  void Clear();

 private:
  std::unordered_map<std::string, std::string> names_;
  std::uint64_t next_ = 0;
};

}  // namespace platform::sql::detail
