#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/sql/error.h"
#include "platform/sql/values.h"

namespace platform::sql::detail {

// Arguments as libpq takes them, typed: integers as bigint in decimal text, texts as text in
// binary format (a NUL in a text is then refused by the server instead of cutting the text short).
// The texts point into the arguments, which must outlive this.
struct PgParams {
  static Result<PgParams> Make(std::span<const Arg> args);
  // For a combined statement: parameter k is an array (binary, bigint[] or text[]) of the k-th
  // argument of every call, in order. Every call has the types of the first.
  static Result<PgParams> Arrays(std::span<const std::span<const Arg>> calls);
  // `given` when there is one, else those made from `args` into `made`.
  static Result<const PgParams*> Of(const PgParams* given, std::span<const Arg> args,
                                    PgParams& made);
  int Count() const { return static_cast<int>(types.size()); }

  std::vector<std::string> numbers;  // what values point into: integers' texts, or the arrays
  std::vector<unsigned> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

}  // namespace platform::sql::detail
