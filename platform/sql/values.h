/*
 * Turns typed call arguments and column destinations into fixed-size arrays of variants, so that
 * the code receiving them can handle integers and texts without being a template. Other types are
 * refused at compile time. The variants hold views and pointers, so the caller's objects must
 * outlive their use.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace platform::sql {

// A positional argument: a signed 64-bit integer or a text of explicit length.
using Arg = std::variant<std::int64_t, std::string_view>;
// A column destination.
using Dest = std::variant<std::int64_t*, std::string*>;

template <class T>
Arg ToArg(const T& value) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // A uint32_t passes, being narrower than 64 bits; a uint64_t does not compile, and neither
    // does bool, which fails the text check below.
    static_assert(std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t),
                  "an unsigned 64-bit value may not fit a signed column");
    return Arg(std::in_place_index<0>, static_cast<std::int64_t>(value));
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>,
                  "arguments are integers or texts");
    return Arg(std::in_place_index<1>, std::string_view(value));
  }
}

template <class... Args>
std::array<Arg, sizeof...(Args)> MakeArgs(const Args&... args) {
  return {ToArg(args)...};
}

template <class T>
Dest ToDest(T& dest) {
  static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>,
                "destinations are std::int64_t or std::string");
  return Dest(&dest);
}

template <class... Dests>
std::array<Dest, sizeof...(Dests)> MakeDests(Dests&... dests) {
  return {ToDest(dests)...};
}

}  // namespace platform::sql
