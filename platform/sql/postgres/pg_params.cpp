#include "platform/sql/postgres/pg_params.h"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace platform::sql::detail {
namespace {

// Type ids of the parameters (the server's built-in bigint and text).
constexpr unsigned kInt8 = 20;
constexpr unsigned kText = 25;

}  // namespace

Result<PgParams> PgParams::Make(std::span<const Arg> args) {
  PgParams p;
  // Reserved: the values point into the numbers.
  p.numbers.reserve(args.size());
  p.types.resize(args.size());
  p.values.resize(args.size());
  p.lengths.resize(args.size());
  p.formats.resize(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (const auto* number = std::get_if<std::int64_t>(&args[i])) {
      char buf[24];
      const auto end = std::to_chars(buf, buf + sizeof buf, *number).ptr;
      p.numbers.emplace_back(buf, end);
      p.types[i] = kInt8;
      p.values[i] = p.numbers.back().c_str();
      p.lengths[i] = static_cast<int>(p.numbers.back().size());
      p.formats[i] = 0;
    } else {
      const std::string_view value = std::get<std::string_view>(args[i]);
      if (value.size() > 0x3fffffff) {
        return std::unexpected(Error::Usage("sql: argument text too long"));
      }
      p.types[i] = kText;
      p.values[i] = value.data() != nullptr ? value.data() : "";
      p.lengths[i] = static_cast<int>(value.size());
      p.formats[i] = 1;
    }
  }
  return p;
}

}  // namespace platform::sql::detail
