/*
 * Builds JSON text at the end of the caller's string and keeps no state between calls.
 * AppendStringMap orders its members, then sends each key and value through AppendString, which
 * copies stretches of unescaped bytes whole and breaks off only where the byte table or the UTF-8
 * check calls for an escape.
 */
#include "platform/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "platform/json/utf8.h"

namespace platform::json {

namespace {

// True for the ASCII bytes that are copied as they are.
constexpr std::array<bool, 256> kPlain = [] {
  // Bytes from 0x80 up stay false, which sends them on to the UTF-8 check in AppendString.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\r': out.append("\\r", 2); return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(b, 6);
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;
  // Bytes from run up to p are accepted but not yet copied. For a<b the first flush copies a, the
  // escape follows, run moves to b, and the last flush copies b.
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (kPlain[c]) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      flush();
      AppendEscapedAscii(out, c);
      run = ++p;
      continue;
    }
    const std::size_t n = utf8::SequenceLength(p, end);
    // U+2028 and U+2029 end lines in JavaScript source, so they never go out raw.
    const bool lineSeparator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
    if (n != 0 && !lineSeparator) {
      p += n;
      continue;
    }
    flush();
    if (n == 0) {
      out.append("\\ufffd", 6);
      ++p;
    } else {
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
    }
    run = p;
  }
  flush();
  out.push_back('"');
}

void AppendInt(std::string& out, std::int64_t value) {
  // An int64 takes at most 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void AppendStringMap(std::string& out,
                     std::span<const std::pair<std::string_view, std::string_view>> members) {
  // Sorting pointers leaves the caller's members where they are; equal keys keep their given order
  // and are all written.
  std::vector<const std::pair<std::string_view, std::string_view>*> sorted;
  sorted.reserve(members.size());
  for (const auto& m : members) sorted.push_back(&m);
  // string_view compares like memcmp: unsigned bytes, which is the order clients rely on.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  out.push_back('{');
  bool first = true;
  for (const auto* m : sorted) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, m->first);
    out.push_back(':');
    AppendString(out, m->second);
  }
  out.push_back('}');
}

}  // namespace platform::json
