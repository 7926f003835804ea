/*
 * Forwards a statement's text and arguments to its driver, or fails without one.
 */
#include "platform/sql/statement.h"

namespace platform::sql {

Result<ExecResult> Statement::ExecCore(std::span<const Arg> args) {
  if (driver_ == nullptr) return std::unexpected(Error::Usage("sql: statement is closed"));
  return driver_->Exec(sql_, args);
}

}  // namespace platform::sql
