#include "platform/sql/statement.h"

#include "platform/sql/database.h"

namespace platform::sql {

Result<ExecResult> Statement::ExecCore(std::span<const Arg> args) {
  if (db_ == nullptr) return std::unexpected(Error::Usage("sql: statement is closed"));
  return db_->ExecCore(sql_, args);
}

}  // namespace platform::sql
