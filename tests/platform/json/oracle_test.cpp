// The reader and writer against Boost.JSON as a grammar oracle, on generated texts.
//
// Known, intended differences, which these tests step around:
//  - lone surrogate escapes (\ud800 alone): our reader takes them as U+FFFD, Boost rejects them;
//  - nesting depth: Boost's limit is a parse option; ours is fixed at 10000 (tested elsewhere);
//  - exponents too large for Boost's number conversion, which our grammar check accepts.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/reader.h"
#include "platform/json/reader.h"
#include "platform/json/utf8.h"
#include "platform/json/writer.h"

namespace bj = boost::json;
namespace io = platform::io;
namespace json = platform::json;

namespace {

// The decode target. Its members are the only keys bound in DecodeRecord, so other keys in a
// generated text have no destination here.
struct Record {
  std::int64_t id = 0;
  std::string name;
  std::string email;
};

// Each field entry holds a raw pointer into r, so r has to stay alive and in place until Decode
// returns.
std::expected<void, std::string> DecodeRecord(std::string_view text, Record& r) {
  const json::Field fields[] = {
      {"id", json::FieldKind::Int64, &r.id},
      {"name", json::FieldKind::String, &r.name},
      {"email", json::FieldKind::String, &r.email},
  };
  io::StringReader body(text);
  return json::Decode(body, "User", fields);
}

// Whether our reader found the first value well-formed (a type mismatch still means it was).
bool WeAccept(std::string_view text) {
  Record r;
  const auto result = DecodeRecord(text, r);
  // The verdict hangs on the error's wording: a message with this prefix counts as accepted, any
  // other error as rejected. Rewording that message in the reader would turn type mismatches into
  // apparent disagreements.
  return result.has_value() || result.error().starts_with("json: cannot read ");
}

// Boost on the first value only: write_some stops where the value ends.
bj::error_code BoostParse(std::string_view text, bj::value* out = nullptr) {
  bj::parse_options options;
  options.max_depth = 10000;
  bj::stream_parser p({}, options);
  bj::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  // A bare top-level number such as 12 has no closing character, so the parser isn't done when the
  // input runs out. finish() tells it that no more is coming, which completes the number, or
  // reports an error for a truncated value such as an unclosed array.
  if (!ec && !p.done()) p.finish(ec);
  if (!ec && out) *out = p.release();
  return ec;
}

bool HasLoneSurrogateEscape(std::string_view t) {
  auto surrogateAt = [&](std::size_t i, char lo, char hi) {
    if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return false;
    const char a = static_cast<char>(t[i + 2] | 0x20), b = static_cast<char>(t[i + 3] | 0x20);
    return a == 'd' && b >= lo && b <= hi;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') continue;
    if (surrogateAt(i, '8', 'b')) {
      if (!surrogateAt(i + 6, 'c', 'f')) return true;
      // A proper pair is 12 characters long: 11 skipped here and one by the loop's own increment.
      i += 11;
    } else if (surrogateAt(i, 'c', 'f')) {
      return true;
    } else {
      ++i;  // the escaped character, which may be a backslash itself
    }
  }
  return false;
}

// Builds mostly valid JSON with a small rate of faults at each level. The seed fixes the engine's
// output, so a failure repeats on the same build; the distributions may map it differently under
// another standard library.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string Text() {
    std::string t = Space() + Value(0);
    // Both sides judge the first value only, so most of these tails should not change the verdict.
    // A "1" after a number is different: it lengthens the number.
    if (Chance(30)) t += Pick({" ", "x", "}", "]", "1", "{\"id\":1}", ",", "\"", "\\"});
    if (Chance(40)) t = Mutate(t);
    return t;
  }

  // A JSON string literal of valid escapes and well-formed UTF-8, with no lone surrogates.
  std::string StringLiteral(bool allowFaults = false) {
    std::string s = "\"";
    const int n = Int(0, 12);
    for (int i = 0; i < n; ++i) {
      switch (Int(0, 9)) {
        case 0: s += Pick({"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"}); break;
        case 1: s += Unicode(); break;
        case 2: s += Pick({"\\ud83d\\ude00", "\\uD834\\uDD1E", "\\udbff\\udfff"}); break;
        case 3: s += Pick({"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\x7F"});
          break;
        case 4:
          // With allowFaults false the fault branch is never entered and the case falls through to
          // a plain character. ReaderUnescapesLikeBoost needs that, because it expects every
          // literal to parse.
          if (allowFaults && Chance(30)) {
            s += Pick({"\\x", "\\u12", "\t", "\x01", "\\ud800", "\\udc00x", "\\'"});
            break;
          }
          [[fallthrough]];
        default: {
          const char c = static_cast<char>(Int(0x20, 0x7E));
          // A bare quote would end the literal early and a bare backslash would start an escape,
          // so both become q.
          s += c == '"' || c == '\\' ? 'q' : c;
          break;
        }
      }
    }
    return s + "\"";
  }

 private:
  bool Chance(int percent) { return Int(0, 99) < percent; }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string Pick(std::initializer_list<const char*> options) {
    // The list must not be empty, since the upper bound would then be -1, below the lower one.
    return *(options.begin() + Int(0, static_cast<int>(options.size()) - 1));
  }

  std::string Space() {
    if (Chance(60)) return "";
    // Vertical tab and form feed are not JSON whitespace, so they make the text invalid. Each has
    // a 5% chance within one of eight options, so about 0.5% of calls return one of them.
    return Pick({" ", "\t", "\n", "\r", "  ", " \r\n", Chance(5) ? "\v" : " ", Chance(5) ? "\f" : ""});
  }

  std::string Unicode() {
    static constexpr char kHex[] = "0123456789abcdefABCDEF";
    unsigned cp = 0;
    do cp = static_cast<unsigned>(Int(0, 0xFFFF));
    while (cp >= 0xD800 && cp <= 0xDFFF);
    // Half the time only the low byte is kept, which favours control characters, including U+0000,
    // and Latin-1. The result is below 0x100, so it can't become a surrogate.
    if (Chance(50)) cp &= 0xFF;
    std::string s = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (cp >> shift) & 0xF;
      // The uppercase digits sit six places after the lowercase ones: for d = 14, kHex[14] is e
      // and kHex[20] is E.
      s += d >= 10 && Chance(50) ? kHex[d + 6] : kHex[d];
    }
    return s;
  }

  std::string Number() {
    if (Chance(10))
      return Pick({"01", "1.", ".5", "+1", "1e", "-", "1.e3", "0x10", "--1", "1e+-2", "00", "-0."});
    std::string s = Chance(30) ? "-" : "";
    if (Chance(20)) {
      s += '0';
    } else {
      s += static_cast<char>('1' + Int(0, 8));
      // Up to 20 digits in all, one more than the largest int64 has, so integers too big for id
      // also occur.
      for (int n = Int(0, 19); n > 0; --n) s += static_cast<char>('0' + Int(0, 9));
    }
    if (Chance(25)) {
      s += '.';
      for (int n = Int(1, 3); n > 0; --n) s += static_cast<char>('0' + Int(0, 9));
    }
    if (Chance(20)) {
      s += Pick({"e", "E", "e+", "e-", "E-"});
      for (int n = Int(1, 2); n > 0; --n) s += static_cast<char>('0' + Int(0, 9));
    }
    return s;
  }

  std::string Value(int depth) {
    // From depth 6 arrays stop, but kind 5 still gives an object. That happens one time in six
    // with two members on average, so each value leads to about a third of a nested object and the
    // recursion dies out.
    const int kind = Int(0, depth < 6 ? 9 : 5);
    switch (kind) {
      case 0: case 1: return StringLiteral(true);
      case 2: case 3: return Number();
      case 4: return Chance(10) ? Pick({"tru", "nul", "True", "nulll", "fals"}) : Pick({"true", "false", "null"});
      case 5: case 6: case 7: {  // object
        std::string s = "{" + Space();
        const int n = Int(0, 4);
        for (int i = 0; i < n; ++i) {
          if (i) s += "," + Space();
          s += Chance(50) ? Pick({"\"id\"", "\"name\"", "\"Email\"", "\"\\u0069d\""}) : StringLiteral();
          if (Chance(3)) s += Pick({"'k'", "k", "1"});
          s += Space() + (Chance(3) ? "" : ":") + Space() + Value(depth + 1) + Space();
        }
        if (n && Chance(5)) s += ",";
        return s + "}";
      }
      default: {  // array
        std::string s = "[" + Space();
        const int n = Int(0, 4);
        for (int i = 0; i < n; ++i) {
          if (i) s += (Chance(3) ? "" : ",") + Space();
          s += Value(depth + 1) + Space();
        }
        if (n && Chance(5)) s += ",";
        return s + "]";
      }
    }
  }

  // Edits whole characters, so the text stays well-formed UTF-8.
  std::string Mutate(const std::string& text) {
    std::vector<std::string> chars;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
      // The length must be at least 1 or this loop would never advance.
      const std::size_t n = json::utf8::SequenceLength(p, end);
      chars.emplace_back(reinterpret_cast<const char*>(p), n);
      p += n;
    }
    static const char* const kAlphabet[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", " ", "0",
                                            "1", "9", "-", "+", ".", "e", "E", "t", "n", "u",
                                            "/", "\t", "\x01", "\x7F", "\xC3\xA9", "\xF0\x9F\x98\x80"};
    for (int edits = Int(1, 3); edits > 0; --edits) {
      // The position may equal the size: insertion then appends, while the other edits change
      // nothing. This also keeps the range valid once truncation has emptied the list.
      const auto at = static_cast<std::size_t>(Int(0, static_cast<int>(chars.size())));
      switch (Int(0, 3)) {
        case 0:
          if (at < chars.size()) chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 1:
          chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(at),
                       kAlphabet[Int(0, std::size(kAlphabet) - 1)]);
          break;
        case 2: chars.resize(at); break;
        default:
          if (at + 1 < chars.size()) std::swap(chars[at], chars[at + 1]);
          break;
      }
    }
    std::string out;
    for (const auto& c : chars) out += c;
    return out;
  }

  std::mt19937_64 rng_;
};

TEST(JsonOracle, ReaderAgreesOnAcceptance) {
  Generator gen(20240611);
  int compared = 0, accepted = 0, stepped = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = gen.Text();
    const bool ours = WeAccept(text);
    const bj::error_code ec = BoostParse(text);
    const bool boost = !ec;
    // Only texts that our reader accepts and Boost rejects can be stepped around. The opposite
    // disagreement always fails the assertion below.
    if (ours != boost && ours &&
        (HasLoneSurrogateEscape(text) || ec == bj::error::exponent_overflow)) {
      ++stepped;
      continue;
    }
    ++compared;
    accepted += ours;
    ASSERT_EQ(ours, boost) << testing::PrintToString(text) << " boost: " << ec.message();
  }
  // The generator must exercise both sides and rarely land on the known differences.
  EXPECT_GT(accepted, compared / 5);
  // If all 6000 texts are compared, accepted must lie strictly between 1200 and 4800.
  EXPECT_LT(accepted, compared * 4 / 5);
  EXPECT_LT(stepped, compared / 20);
}

TEST(JsonOracle, ReaderUnescapesLikeBoost) {
  Generator gen(7);
  for (int i = 0; i < 3000; ++i) {
    const std::string literal = gen.StringLiteral();
    const std::string text = R"({"name":)" + literal + "}";
    Record r;
    const auto ours = DecodeRecord(text, r);
    bj::value parsed;
    ASSERT_FALSE(BoostParse(text, &parsed)) << text;
    ASSERT_TRUE(ours.has_value()) << text << ": " << ours.error();
    const bj::string& theirs = parsed.as_object().at("name").as_string();
    // The length is passed explicitly because a name may contain U+0000, which would cut a C
    // string short.
    ASSERT_EQ(r.name, std::string_view(theirs.data(), theirs.size())) << text;
  }
}

// Any bytes at all: the writer's output is valid JSON (and valid UTF-8) to Boost, which reads
// back the text with each bad byte replaced, as our reader does.
TEST(JsonOracle, WriterOutputIsValidJson) {
  std::mt19937_64 rng(99);
  const char* const pieces[] = {"<", ">", "&", "\"", "\\", "/", "\x7F", "\xE2\x80\xA8",
                                "\xE2\x80\xA9", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"};
  for (int i = 0; i < 3000; ++i) {
    std::string input;
    for (int n = static_cast<int>(rng() % 16); n > 0; --n) {
      if (rng() % 3 == 0) {
        input += pieces[rng() % std::size(pieces)];
      } else {
        // Arbitrary bytes make stray continuation bytes and cut-off sequences common.
        input += static_cast<char>(rng() % 256);
      }
    }
    std::string text = R"({"name":)";
    // The text around this call has no quotes for the value, so AppendString has to write them
    // itself.
    json::AppendString(text, input);
    text += "}";
    bj::value parsed;
    ASSERT_FALSE(BoostParse(text, &parsed)) << testing::PrintToString(text);
    Record r;
    ASSERT_TRUE(DecodeRecord(text, r).has_value());
    const bj::string& theirs = parsed.as_object().at("name").as_string();
    // The two readers are compared with each other, not with input, because replaced bytes make
    // the result differ from it.
    ASSERT_EQ(r.name, std::string_view(theirs.data(), theirs.size())) << testing::PrintToString(input);
    // The fixed wrapper contains none of these sequences, so a match could only come from
    // AppendString leaving one unescaped.
    for (const char* forbidden : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"})
      ASSERT_EQ(text.find(forbidden), std::string::npos) << testing::PrintToString(text);
  }
}

}  // namespace
