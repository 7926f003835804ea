/*
 * Maps a statement's text and parameter types to the name it is prepared under on one connection.
 * The key is built first, then looked up, and a new name is added when none is found.
 */
#include "platform/sql/postgres/pg_statements.h"

#include <charconv>

namespace platform::sql::detail {

std::string PgStatements::Key(std::string_view sql, const unsigned* types, std::size_t count) {
  std::string key(sql);
  // A NUL cannot occur in a statement's text; the types follow it.
  key.push_back('\0');
  // The comma after each id keeps lists apart: types 2 and 3 give "2,3,", type 23 gives "23,".
  for (std::size_t i = 0; i < count; ++i) {
    char buf[16];
    key.append(buf, std::to_chars(buf, buf + sizeof buf, types[i]).ptr);
    key.push_back(',');
  }
  return key;
}

const std::string* PgStatements::Find(const std::string& key) const {
  const auto found = names_.find(key);
  return found != names_.end() ? &found->second : nullptr;
}

const std::string* PgStatements::Add(const std::string& key) {
  if (names_.size() >= kMax) return nullptr;
  char buf[24] = {'u'};
  // Names run u1, u2 and on; Remove and Clear leave the counter alone.
  const auto end = std::to_chars(buf + 1, buf + sizeof buf, ++next_).ptr;
  return &names_.insert_or_assign(key, std::string(buf, end)).first->second;
}

void PgStatements::Remove(const std::string& key) { names_.erase(key); }

void PgStatements::Clear() { names_.clear(); }

}  // namespace platform::sql::detail
