/*
 * Lays out call arguments as the parallel arrays libpq reads: type, value pointer, length and
 * format at the same index. Make handles one call, Arrays folds several calls into one array
 * parameter per argument position, and Of avoids the work when parameters are already made.
 * Generated bytes live in `numbers` and the value pointers refer to them, so that vector must not
 * reallocate once filling starts.
 */
#include "platform/sql/postgres/pg_params.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <variant>

namespace platform::sql::detail {
namespace {

// Type ids of the parameters (the server's built-in bigint and text).
constexpr unsigned kInt8 = 20;
constexpr unsigned kText = 25;
constexpr unsigned kInt8Array = 1016;
constexpr unsigned kTextArray = 1009;

// Most significant byte first, the order of PostgreSQL's binary formats: 1016 goes out as 00 00 03
// F8.
void PutInt32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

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
      // Large enough for the longest value, the 20 characters of -9223372036854775808.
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
      // libpq reads a null pointer as SQL NULL, so an empty view without data is pointed at an
      // empty string instead.
      p.values[i] = value.data() != nullptr ? value.data() : "";
      p.lengths[i] = static_cast<int>(value.size());
      p.formats[i] = 1;
    }
  }
  return p;
}

Result<const PgParams*> PgParams::Of(const PgParams* given, std::span<const Arg> args,
                                     PgParams& made) {
  if (given != nullptr) return given;
  auto params = Make(args);
  if (!params) return std::unexpected(std::move(params.error()));
  // Moving the vectors keeps their elements where they are, so the value pointers stay valid. The
  // result points at `made`, which the caller must keep alive while using it.
  made = std::move(*params);
  return &made;
}

Result<PgParams> PgParams::Arrays(std::span<const std::span<const Arg>> calls) {
  PgParams p;
  // The first call fixes the number of parameters and their types; with no calls there are no
  // parameters.
  const std::size_t width = calls.empty() ? 0 : calls[0].size();
  // Reserved: the values point into the arrays kept in numbers.
  p.numbers.reserve(width);
  for (std::size_t k = 0; k < width; ++k) {
    const bool number = std::holds_alternative<std::int64_t>(calls[0][k]);
    std::string array;
    // One dimension, no NULLs, the element type, then the length and lower bound.
    PutInt32(array, 1);
    PutInt32(array, 0);
    PutInt32(array, number ? kInt8 : kText);
    PutInt32(array, static_cast<std::uint32_t>(calls.size()));
    PutInt32(array, 1);
    for (const std::span<const Arg> call : calls) {
      // The width is compared first, so call[k] is never read past a shorter call.
      if (call.size() != width || std::holds_alternative<std::int64_t>(call[k]) != number) {
        return std::unexpected(Error::Usage("sql: combined calls differ in their arguments"));
      }
      if (number) {
        // Eight bytes in two halves, high first; -1 becomes FFFFFFFF twice. Two calls with one
        // integer each give a 20-byte header and two 12-byte elements, 44 bytes in all.
        const auto v = static_cast<std::uint64_t>(std::get<std::int64_t>(call[k]));
        PutInt32(array, 8);
        PutInt32(array, static_cast<std::uint32_t>(v >> 32));
        PutInt32(array, static_cast<std::uint32_t>(v));
      } else {
        const std::string_view text = std::get<std::string_view>(call[k]);
        PutInt32(array, static_cast<std::uint32_t>(text.size()));
        array.append(text);
      }
      // Checked after each element on the whole array, so the size fits the int length stored
      // below.
      if (array.size() > 0x3fffffff) return std::unexpected(Error::Usage("sql: argument text too long"));
    }
    p.numbers.push_back(std::move(array));
    p.types.push_back(number ? kInt8Array : kTextArray);
    p.values.push_back(p.numbers.back().data());
    p.lengths.push_back(static_cast<int>(p.numbers.back().size()));
    p.formats.push_back(1);
  }
  return p;
}

}  // namespace platform::sql::detail
