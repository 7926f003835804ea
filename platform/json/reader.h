#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/io/reader.h"

namespace platform::json {

enum class FieldKind { Int64, String };

// One member of a record as the reader sees it: the record describes its own fields.
struct Field {
  std::string_view key;  // the JSON key, e.g. "id"
  FieldKind kind;
  void* target;  // std::int64_t* for Int64, std::string* for String
};

// Objects and arrays may nest this deep, the outermost value being level 1.
inline constexpr std::size_t kMaxDepth = 10000;

// How many bytes a value may take, leading white space included, before reading gives up.
inline constexpr std::size_t kMaxValueBytes = std::size_t{1} << 20;

// Reads exactly one JSON value from `body` and stores an object's members into `fields`.
//
// Reading stops as soon as the value is complete (a top-level number needs the byte after it or
// the end of the stream); whatever follows is never examined, though it may have been read into
// the buffer. The whole value is validated before anything is stored, and on any failure no
// target is touched. Member keys match a field exactly or, failing that, under simple case
// folding; unknown members are skipped, the last duplicate wins, and null stores nothing.
//
// Failures: "EOF" (the stream ends before a value begins), "unexpected EOF" (it ends inside one),
// a syntax error naming the offending character, "nesting deeper than 10000 levels", the stream's own read
// error, "request body too large" (the value is not complete within `maxBytes`), or a type
// mismatch naming `recordName` ("json: cannot read string into field User.id of type int64").
std::expected<void, std::string> Decode(io::Reader& body, std::string_view recordName,
                                        std::span<const Field> fields,
                                        std::size_t maxBytes = kMaxValueBytes);

}  // namespace platform::json
