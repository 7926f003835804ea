#include "platform/json/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "platform/json/utf8.h"

namespace platform::json {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kReadChunk = 4096;
constexpr char kTooLarge[] = "request body too large";

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The offending byte as a readable, quoted character. Bytes above 0x7F are shown as the Latin-1
// character of the same number, so the message itself stays valid UTF-8.
std::string QuoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\'': return R"('\'')";
    case '"': return R"('"')";
    case '\\': return R"('\\')";
    case '\a': return R"('\a')";
    case '\b': return R"('\b')";
    case '\f': return R"('\f')";
    case '\n': return R"('\n')";
    case '\r': return R"('\r')";
    case '\t': return R"('\t')";
    case '\v': return R"('\v')";
    default: break;
  }
  std::string s = "'";
  if (c < 0x20 || c == 0x7F) {
    s += "\\x";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  } else if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c <= 0xA0 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen: invisible
    s += "\\u00";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  } else {
    utf8::Append(s, c);
  }
  s += '\'';
  return s;
}

// Validates one JSON value fed to it in pieces, with an explicit stack of open objects and
// arrays: nesting depth costs heap bytes, never call-stack frames.
class Scanner {
 public:
  // Scans buf[pos, end) and advances pos. Returns true once the value is complete (pos is then
  // just past it) or malformed; false when it needs more bytes.
  bool Scan(const char* buf, std::size_t& pos, std::size_t end);

  // The stream has ended.
  void End();

  bool done() const { return state_ == State::Done; }
  std::string& error() { return error_; }
  // Where the value's first byte is, once one has begun.
  std::size_t start() const { return start_; }

 private:
  enum class State : std::uint8_t {
    Value,        // a value must begin
    ArrayFirst,   // after '[': a value or ']'
    ObjectFirst,  // after '{': a key or '}'
    ObjectKey,    // after ',' in an object: a key
    AfterKey,     // ':'
    AfterValue,   // ',' or the closing bracket
    String,
    Escape,
    Hex,
    Minus,
    Zero,
    Int,
    Dot,
    Frac,
    Exp,
    ExpSign,
    ExpDigits,
    Literal,
    Done,
    Failed,
  };

  bool BeginValue(unsigned char c);
  void Push(char kind, State next);
  void EndValue() { state_ = stack_.empty() ? State::Done : State::AfterValue; }
  bool Fail(unsigned char c, const char* context);
  bool finished() const { return state_ == State::Done || state_ == State::Failed; }

  State state_ = State::Value;
  bool key_ = false;          // the open string is an object key
  std::uint8_t hexLeft_ = 0;  // digits still due in a \u escape
  const char* literal_ = nullptr;      // letters still due in true/false/null
  const char* literalName_ = nullptr;  // that literal, for messages
  std::string stack_;                  // 'o' or 'a' per open level
  std::size_t start_ = kNone;
  std::string error_;
};

bool Scanner::Fail(unsigned char c, const char* context) {
  state_ = State::Failed;
  error_ = "invalid character " + QuoteChar(c) + " " + context;
  return true;
}

void Scanner::Push(char kind, State next) {
  if (stack_.size() == kMaxDepth) {
    state_ = State::Failed;
    error_ = "nesting deeper than 10000 levels";
    return;
  }
  stack_.push_back(kind);
  state_ = next;
}

// Returns false when `c` cannot begin a value; otherwise the value's first byte was taken.
bool Scanner::BeginValue(unsigned char c) {
  switch (c) {
    case '{': Push('o', State::ObjectFirst); return true;
    case '[': Push('a', State::ArrayFirst); return true;
    case '"': key_ = false; state_ = State::String; return true;
    case '-': state_ = State::Minus; return true;
    case '0': state_ = State::Zero; return true;
    case 't': literal_ = "rue"; literalName_ = "true"; state_ = State::Literal; return true;
    case 'f': literal_ = "alse"; literalName_ = "false"; state_ = State::Literal; return true;
    case 'n': literal_ = "ull"; literalName_ = "null"; state_ = State::Literal; return true;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::Int;
        return true;
      }
      return false;
  }
}

bool Scanner::Scan(const char* buf, std::size_t& pos, std::size_t end) {
  if (finished()) return true;
  while (pos < end) {
    const unsigned char c = static_cast<unsigned char>(buf[pos]);
    switch (state_) {
      case State::Value:
        if (IsSpace(c)) break;
        if (start_ == kNone) start_ = pos;
        if (!BeginValue(c)) return Fail(c, "where a value should begin");
        break;

      case State::ArrayFirst:
        if (IsSpace(c)) break;
        if (c == ']') {
          stack_.pop_back();
          EndValue();
        } else if (!BeginValue(c)) {
          return Fail(c, "where a value should begin");
        }
        break;

      case State::ObjectFirst:
      case State::ObjectKey:
        if (IsSpace(c)) break;
        if (c == '"') {
          key_ = true;
          state_ = State::String;
        } else if (c == '}' && state_ == State::ObjectFirst) {
          stack_.pop_back();
          EndValue();
        } else {
          return Fail(c, "where an object key string should begin");
        }
        break;

      case State::AfterKey:
        if (IsSpace(c)) break;
        if (c != ':') return Fail(c, "after an object key, where ':' should follow");
        state_ = State::Value;
        break;

      case State::AfterValue:
        if (IsSpace(c)) break;
        if (stack_.back() == 'o') {
          if (c == ',') {
            state_ = State::ObjectKey;
          } else if (c == '}') {
            stack_.pop_back();
            EndValue();
          } else {
            return Fail(c, "after an object member, where ',' or '}' should follow");
          }
        } else {
          if (c == ',') {
            state_ = State::Value;
          } else if (c == ']') {
            stack_.pop_back();
            EndValue();
          } else {
            return Fail(c, "after an array element, where ',' or ']' should follow");
          }
        }
        break;

      case State::String: {
        std::size_t i = pos;
        unsigned char d = 0;
        while (i < end) {
          d = static_cast<unsigned char>(buf[i]);
          if (d == '"' || d == '\\' || d < 0x20) break;
          ++i;
        }
        pos = i;
        if (i == end) return false;
        if (d == '"') {
          if (key_) {
            state_ = State::AfterKey;
          } else {
            EndValue();
          }
        } else if (d == '\\') {
          state_ = State::Escape;
        } else {
          return Fail(d, "inside a string");
        }
        break;
      }

      case State::Escape:
        switch (c) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            state_ = State::String;
            break;
          case 'u':
            hexLeft_ = 4;
            state_ = State::Hex;
            break;
          default:
            return Fail(c, "in a string escape");
        }
        break;

      case State::Hex:
        if (!IsHex(c)) return Fail(c, "in a \\u escape, where a hexadecimal digit should be");
        if (--hexLeft_ == 0) state_ = State::String;
        break;

      case State::Minus:
        if (c == '0') {
          state_ = State::Zero;
        } else if (c >= '1' && c <= '9') {
          state_ = State::Int;
        } else {
          return Fail(c, "in a number");
        }
        break;

      case State::Zero:
      case State::Int:
      case State::Frac:
      case State::ExpDigits: {
        if (state_ != State::Zero) {
          while (pos < end && IsDigit(static_cast<unsigned char>(buf[pos]))) ++pos;
          if (pos == end) return false;
        }
        const unsigned char d = static_cast<unsigned char>(buf[pos]);
        if (d == '.' && (state_ == State::Zero || state_ == State::Int)) {
          state_ = State::Dot;
        } else if ((d == 'e' || d == 'E') && state_ != State::ExpDigits) {
          state_ = State::Exp;
        } else {
          // The number ended at a byte it does not own: leave that byte for the next state.
          EndValue();
          if (state_ == State::Done) return true;
          continue;
        }
        break;
      }

      case State::Dot:
        if (!IsDigit(c)) return Fail(c, "after the decimal point of a number");
        state_ = State::Frac;
        break;

      case State::Exp:
        if (c == '+' || c == '-') {
          state_ = State::ExpSign;
        } else if (IsDigit(c)) {
          state_ = State::ExpDigits;
        } else {
          return Fail(c, "in the exponent of a number");
        }
        break;

      case State::ExpSign:
        if (!IsDigit(c)) return Fail(c, "in the exponent of a number");
        state_ = State::ExpDigits;
        break;

      case State::Literal:
        if (c != static_cast<unsigned char>(*literal_)) {
          const std::string context =
              std::string("in the literal ") + literalName_ + ", where '" + *literal_ + "' should follow";
          return Fail(c, context.c_str());
        }
        if (*++literal_ == '\0') EndValue();
        break;

      case State::Done:
      case State::Failed:
        return true;
    }
    ++pos;
    if (finished()) return true;
  }
  return false;
}

void Scanner::End() {
  if (finished()) return;
  const bool numberComplete = state_ == State::Zero || state_ == State::Int ||
                              state_ == State::Frac || state_ == State::ExpDigits;
  if (numberComplete && stack_.empty()) {
    state_ = State::Done;
    return;
  }
  state_ = State::Failed;
  error_ = start_ == kNone ? "EOF" : "unexpected EOF";
}

// Bytes taken from the stream; the value is kept whole because nothing is stored before it has
// been validated to its end.
class Buffer {
 public:
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

  // One read of at most `limit` (> 0) bytes appended to the buffer.
  std::expected<std::size_t, std::string> ReadFrom(io::Reader& body, std::size_t limit) {
    if (size_ == capacity_) {
      const std::size_t capacity = std::max(capacity_ * 2, kReadChunk);
      auto bigger = std::unique_ptr<char[]>(new char[capacity]);
      if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = capacity;
    }
    auto n = body.Read(data_.get() + size_, std::min(capacity_ - size_, limit));
    if (n) size_ += *n;
    return n;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// What follows walks text the scanner has accepted, so it checks no grammar and no bounds the
// grammar already guarantees.

const char* SkipSpace(const char* p) {
  while (IsSpace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The closing quotation mark of the string whose contents begin at `p`.
const char* StringEnd(const char* p) {
  for (;;) {
    const char c = *p;
    if (c == '"') return p;
    p += c == '\\' ? 2 : 1;
  }
}

// Just past the value that begins at `p`.
const char* SkipValue(const char* p) {
  std::size_t depth = 0;
  do {
    const char c = *p;
    if (c == '"') {
      p = StringEnd(p + 1) + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++p;
    } else if (c == '}' || c == ']') {
      --depth;
      ++p;
    } else if (c == ',' || c == ':' || IsSpace(static_cast<unsigned char>(c))) {
      ++p;
    } else {  // a number or a literal
      do ++p;
      while (*p != ',' && *p != '}' && *p != ']' && !IsSpace(static_cast<unsigned char>(*p)));
    }
  } while (depth != 0);
  return p;
}

// A number into an int64 field, only when written as an integer in range.
std::optional<std::int64_t> ParseInt(const char* begin, const char* end) {
  std::int64_t value = 0;
  const auto r = std::from_chars(begin, end, value);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return value;
}

char32_t Hex4(const char* p) {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    v = v * 16 + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The contents of a string (between its quotation marks) as text: escapes decoded, surrogate
// pairs joined, lone surrogates and bytes that begin no well-formed UTF-8 sequence as U+FFFD.
void Unescape(const char* s, const char* end, std::string& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(end - s));
  while (s < end) {
    const char* run = s;
    while (s < end) {
      const auto c = static_cast<unsigned char>(*s);
      if (c == '\\') break;
      if (c < 0x80) {
        ++s;
        continue;
      }
      const std::size_t n = utf8::SequenceLength(reinterpret_cast<const unsigned char*>(s),
                                                 reinterpret_cast<const unsigned char*>(end));
      if (n == 0) break;
      s += n;
    }
    out.append(run, static_cast<std::size_t>(s - run));
    if (s == end) break;
    if (*s != '\\') {
      out.append(utf8::kReplacement, 3);
      ++s;
      continue;
    }
    const char e = s[1];
    s += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t cp = Hex4(s);
        s += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          char32_t low = 0;
          if (cp <= 0xDBFF && end - s >= 6 && s[0] == '\\' && s[1] == 'u' &&
              (low = Hex4(s + 2)) >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            s += 6;
          } else {
            cp = 0xFFFD;  // the escape after a lone surrogate is decoded on its own
          }
        }
        utf8::Append(out, cp);
        break;
      }
      default: out.push_back(e); break;  // '"', '\\', '/'
    }
  }
}

// Equality under simple case folding, for field keys that are ASCII: ASCII letters match in
// either case, and the only other characters that fold onto ASCII letters are KELVIN SIGN (k)
// and LATIN SMALL LETTER LONG S (s).
bool FoldEqual(std::string_view key, std::string_view fieldKey) {
  std::size_t i = 0;
  for (const char f : fieldKey) {
    if (i == key.size()) return false;
    const auto k = static_cast<unsigned char>(key[i]);
    const auto lower = static_cast<unsigned char>(f | 0x20);
    const bool letter = lower >= 'a' && lower <= 'z';
    if (k == static_cast<unsigned char>(f) || (letter && (k | 0x20) == lower)) {
      ++i;
    } else if (lower == 'k' && letter && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (lower == 's' && letter && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

const Field* Match(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields)
    if (f.key == key) return &f;
  for (const Field& f : fields)
    if (FoldEqual(key, f.key)) return &f;
  return nullptr;
}

const char* KindName(char first) {
  switch (first) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't': case 'f': return "bool";
    default: return "number";
  }
}

std::unexpected<std::string> Mismatch(std::string_view found, std::string_view recordName,
                                      const Field& field) {
  std::string m = "json: cannot read ";
  m += found;
  m += " into field ";
  m += recordName;
  m += '.';
  m += field.key;
  m += field.kind == FieldKind::Int64 ? " of type int64" : " of type string";
  return std::unexpected(std::move(m));
}

// A field's last value in the document; stores wait until the whole object has been checked.
struct Pending {
  bool set = false;
  std::int64_t number = 0;
  const char* begin = nullptr;  // string contents
  const char* end = nullptr;
};

std::expected<void, std::string> Store(const char* p, std::string_view recordName,
                                       std::span<const Field> fields) {
  if (*p == 'n') return {};
  if (*p != '{') {
    std::string m = "json: cannot read ";
    m += KindName(*p);
    m += " into value of type ";
    m += recordName;
    return std::unexpected(std::move(m));
  }

  std::array<Pending, 8> inlinePending;
  std::vector<Pending> heapPending;
  std::span<Pending> pending(inlinePending);
  if (fields.size() > inlinePending.size()) {
    heapPending.resize(fields.size());
    pending = heapPending;
  }

  std::string escapedKey;
  ++p;
  for (;;) {
    p = SkipSpace(p);
    if (*p == '}') break;
    if (*p == ',') p = SkipSpace(p + 1);
    const char* keyBegin = p + 1;
    const char* keyEnd = StringEnd(keyBegin);
    std::string_view key(keyBegin, static_cast<std::size_t>(keyEnd - keyBegin));
    if (key.find('\\') != std::string_view::npos) {
      Unescape(keyBegin, keyEnd, escapedKey);
      key = escapedKey;
    }
    const Field* field = Match(fields, key);
    p = SkipSpace(SkipSpace(keyEnd + 1) + 1);  // past the colon
    const char* valueBegin = p;
    p = SkipValue(p);
    if (field == nullptr || *valueBegin == 'n') continue;

    Pending& slot = pending[static_cast<std::size_t>(field - fields.data())];
    const char first = *valueBegin;
    if (field->kind == FieldKind::Int64) {
      if (first != '-' && !IsDigit(static_cast<unsigned char>(first)))
        return Mismatch(KindName(first), recordName, *field);
      const auto value = ParseInt(valueBegin, p);
      if (!value)
        return Mismatch("number " + std::string(valueBegin, p), recordName, *field);
      slot.number = *value;
    } else {
      if (first != '"') return Mismatch(KindName(first), recordName, *field);
      slot.begin = valueBegin + 1;
      slot.end = p - 1;
    }
    slot.set = true;
  }

  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!pending[i].set) continue;
    if (fields[i].kind == FieldKind::Int64) {
      *static_cast<std::int64_t*>(fields[i].target) = pending[i].number;
    } else {
      Unescape(pending[i].begin, pending[i].end, *static_cast<std::string*>(fields[i].target));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> Decode(io::Reader& body, std::string_view recordName,
                                        std::span<const Field> fields, std::size_t maxBytes) {
  Buffer buffer;
  Scanner scanner;
  std::size_t pos = 0;
  for (;;) {
    if (scanner.Scan(buffer.data(), pos, std::min(buffer.size(), maxBytes))) break;
    if (buffer.size() > maxBytes) return std::unexpected(std::string(kTooLarge));
    // Never ask for more than one byte past the limit: that byte tells a body that is too large
    // from one that ends right at the limit.
    const std::size_t room = maxBytes - buffer.size();
    auto n = buffer.ReadFrom(body, room == kNone ? room : room + 1);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      scanner.End();
      break;
    }
  }
  if (!scanner.done()) return std::unexpected(std::move(scanner.error()));
  return Store(buffer.data() + scanner.start(), recordName, fields);
}

}  // namespace platform::json
