/*
 * Feeds JSON text to json::Decode and compares the error text and the stored fields with what each
 * body should give. A table of bodies runs twice through CheckCase, once from a reader holding the
 * whole text and once from ChunkReader in small pieces, so the outcome may not depend on where
 * reads split the input. The later tests build special bodies or use ScriptReader to pin down key
 * folding, nesting depth, stack use, read failures, the size limit and the exact point where
 * reading stops. Each decode gets a fresh Record, because the expected values assume untouched
 * fields are still at their defaults.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/reader.h"
#include "platform/json/reader.h"

namespace io = platform::io;
namespace json = platform::json;
using namespace std::string_view_literals;

namespace {

// The defaults double as the mark of an untouched field: after a failure, a null or an absent key,
// id must still be 0 and both strings empty.
struct Record {
  std::int64_t id = 0;
  std::string name;
  std::string email;
};

// Builds the field table anew for each call, since its entries point into the given record. The
// name "User" is what appears in mismatch messages such as "field User.id".
std::expected<void, std::string> DecodeRecord(io::Reader& body, Record& r,
                                              std::size_t maxBytes = json::kMaxValueBytes) {
  // Each entry pairs a key with the kind it accepts and the address to fill. The kind must agree
  // with the type of the member pointed to, as the compiler has no part in matching them here.
  const json::Field fields[] = {
      {"id", json::FieldKind::Int64, &r.id},
      {"name", json::FieldKind::String, &r.name},
      {"email", json::FieldKind::String, &r.email},
  };
  return json::Decode(body, "User", fields, maxBytes);
}

// Hands out its bytes `step` at a time, as a slow network would.
class ChunkReader final : public io::Reader {
 public:
  // Keeps only a view, so the text must outlive the reader. A step of 0 would make the first read
  // look like the end of input.
  ChunkReader(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  std::expected<std::size_t, std::string> Read(char* buf, std::size_t cap) override {
    // The smallest of the three wins: 8 bytes with a step of 3 and a large buffer come out as 3, 3
    // and 2. Once the data is used up this is 0, which means end of input.
    const std::size_t n = std::min({cap, step_, data_.size()});
    std::copy_n(data_.data(), n, buf);
    data_.remove_prefix(n);
    // Counts bytes handed over, not bytes the decoder went on to use, so a test can see how far
    // past the value it read.
    consumed_ += n;
    return n;
  }
  std::size_t consumed() const { return consumed_; }

 private:
  std::string_view data_;
  std::size_t step_;
  std::size_t consumed_ = 0;
};

// Hands out the given pieces one per read; a read after the last one fails with `tail`, which
// shows whether the decoder asked for more than it needed.
class ScriptReader final : public io::Reader {
 public:
  // An empty tail turns the failure after the last piece into an ordinary end of input.
  ScriptReader(std::vector<std::string> pieces, std::string tail)
      : pieces_(std::move(pieces)), tail_(std::move(tail)) {}
  std::expected<std::size_t, std::string> Read(char* buf, std::size_t cap) override {
    // Counted before the outcome is known, so a read that fails or finds the end shows up in
    // reads() as well.
    ++reads_;
    if (next_ == pieces_.size()) {
      if (tail_.empty()) return 0;
      return std::unexpected(tail_);
    }
    std::string& piece = pieces_[next_];
    // A piece longer than the buffer is spread over several reads, and next_ moves on only when
    // nothing of it is left. An empty piece returns 0 once, which the decoder takes for the end of
    // input.
    const std::size_t n = std::min(cap, piece.size());
    std::copy_n(piece.data(), n, buf);
    piece.erase(0, n);
    if (piece.empty()) ++next_;
    return n;
  }
  int reads() const { return reads_; }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::string tail_;
  int reads_ = 0;
};

// Rows with an error normally leave the last three members out, so their defaults state that
// nothing was stored.
struct Case {
  std::string_view body;
  std::string_view error;  // empty: success with the values below
  std::int64_t id = 0;
  std::string_view name = "";
  std::string_view email = "";
};

// Raw literals pass backslashes on to the decoder, ordinary ones put the byte itself into the
// body: a real tab inside a string is refused, while a backslash followed by t decodes to a tab.
// Some literals are split in two, as in "\xFF" "b", because a hexadecimal escape would otherwise
// swallow the following b. In the row with 01, the 0 is already a whole number, so the error is
// about the 1 coming after a finished member. In each lone surrogate row, one unpaired half
// becomes one U+FFFD, three bytes in UTF-8.
const Case kCases[] = {
    // End of input.
    {"", "EOF"},
    {" \t\r\n ", "EOF"},
    {"{", "unexpected EOF"},
    {R"(  {"id")", "unexpected EOF"},
    {R"({"id":1)", "unexpected EOF"},
    {R"({"id":1,)", "unexpected EOF"},
    {R"({"name":"ab)", "unexpected EOF"},
    {R"({"name":"a\)", "unexpected EOF"},
    {R"({"name":"\u12)", "unexpected EOF"},
    {"[1,[", "unexpected EOF"},
    {"tru", "unexpected EOF"},
    {"-", "unexpected EOF"},
    {"1.", "unexpected EOF"},
    {"1e+", "unexpected EOF"},

    // Syntax: the offending character and what was expected there.
    {R"({"id":1,})", "invalid character '}' where an object key string should begin"},
    {"[1,]", "invalid character ']' where a value should begin"},
    {R"({"id":01})", "invalid character '1' after an object member, where ',' or '}' should follow"},
    {"[-01]", "invalid character '1' after an array element, where ',' or ']' should follow"},
    {"{\"name\":\"a\tb\"}", R"(invalid character '\t' inside a string)"},
    {"{\"name\":\"a\x01\"}", R"(invalid character '\x01' inside a string)"},
    {R"({"name":"\x"})", "invalid character 'x' in a string escape"},
    {R"({"name":"\'"})", R"(invalid character '\'' in a string escape)"},
    {R"({"name":"\u12g4"})", R"(invalid character 'g' in a \u escape, where a hexadecimal digit should be)"},
    {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' where a value should begin"},  // BOM
    {"\v{}", R"(invalid character '\v' where a value should begin)"},
    {"\f{}", R"(invalid character '\f' where a value should begin)"},
    {"\x85{}", R"(invalid character '\u0085' where a value should begin)"},
    {"{1:2}", "invalid character '1' where an object key string should begin"},
    {"{'id':1}", R"(invalid character '\'' where an object key string should begin)"},
    {R"({"id" 1})", "invalid character '1' after an object key, where ':' should follow"},
    {R"({"id":1 "name":""})", R"(invalid character '"' after an object member, where ',' or '}' should follow)"},
    {"[1 2]", "invalid character '2' after an array element, where ',' or ']' should follow"},
    {R"({"id":})", "invalid character '}' where a value should begin"},
    {R"({"id":+1})", "invalid character '+' where a value should begin"},
    {R"({"id":.5})", "invalid character '.' where a value should begin"},
    {"]", "invalid character ']' where a value should begin"},
    {"nul!", "invalid character '!' in the literal null, where 'l' should follow"},
    {"[True]", "invalid character 'T' where a value should begin"},
    {"[fals]", "invalid character ']' in the literal false, where 'e' should follow"},
    {"-x", "invalid character 'x' in a number"},
    {"[1.x]", "invalid character 'x' after the decimal point of a number"},
    {"[1ex]", "invalid character 'x' in the exponent of a number"},
    {"[1e-]", "invalid character ']' in the exponent of a number"},
    {"[1.5e3,1E+2,-0.0e-0 z]", "invalid character 'z' after an array element, where ',' or ']' should follow"},

    // Syntax is checked to the end before anything else counts.
    {R"({"id":"1","name":})", "invalid character '}' where a value should begin"},
    {R"({"id":"1"])", "invalid character ']' after an object member, where ',' or '}' should follow"},
    {R"({"id":"1")", "unexpected EOF"},

    // Type mismatches: the first one in document order, with the kind found.
    {R"({"id":1.5})", "json: cannot read number 1.5 into field User.id of type int64"},
    {R"({"id":1e2})", "json: cannot read number 1e2 into field User.id of type int64"},
    {R"({"id":-0.0})", "json: cannot read number -0.0 into field User.id of type int64"},
    {R"({"id":9223372036854775808})",
     "json: cannot read number 9223372036854775808 into field User.id of type int64"},
    {R"({"id":-9223372036854775809})",
     "json: cannot read number -9223372036854775809 into field User.id of type int64"},
    {R"({"id":"12"})", "json: cannot read string into field User.id of type int64"},
    {R"({"id":true})", "json: cannot read bool into field User.id of type int64"},
    {R"({"ID":[1]})", "json: cannot read array into field User.id of type int64"},
    {R"({"id":{"id":1}})", "json: cannot read object into field User.id of type int64"},
    {R"({"name":5})", "json: cannot read number into field User.name of type string"},
    {R"({"Email":false})", "json: cannot read bool into field User.email of type string"},
    {R"({"name":"a","email":{},"id":"x"})",
     "json: cannot read object into field User.email of type string"},
    {R"("x")", "json: cannot read string into value of type User"},
    {"-12.5e3", "json: cannot read number into value of type User"},
    {"12x", "json: cannot read number into value of type User"},  // "x" is past the value
    {"01", "json: cannot read number into value of type User"},
    {"false", "json: cannot read bool into value of type User"},
    {"[]", "json: cannot read array into value of type User"},

    // Success.
    {"null", ""},
    {" \r\n\tnull\n", ""},
    {"{}", ""},
    {R"( {"id":42,"name":"Ann","email":"ann@example.com"} )", "", 42, "Ann", "ann@example.com"},
    {R"({ "email" : "e" , "id" : -3 })", "", -3, "", "e"},
    {R"({"id":9223372036854775807})", "", 9223372036854775807},
    {R"({"id":-9223372036854775808})", "", INT64_MIN},
    {R"({"id":5,"id":-0})", "", 0},
    {R"({"name":"a","name":"b"})", "", 0, "b"},
    {R"({"name":"a","NAME":"b","Name":null})", "", 0, "b"},
    {R"({"name":null,"email":null,"id":null})", ""},
    {R"({"ID":7,"Name":"n","EMAIL":"e"})", "", 7, "n", "e"},
    {R"({"iD":7,"nAmE":"n","eMaIl":"e"})", "", 7, "n", "e"},
    {R"({"\u0069d":8,"n\u0061me":"x"})", "", 8, "x"},
    {R"({"i d":1,"idx":2,"nam":"x","emails":"y","Íd":3})", ""},
    {R"({"x":{"id":1,"name":["}",{"]":"\""}]},"y":[true,null,-1.5e-3],"id":2})", "", 2},
    // Whatever follows the value is never looked at.
    {R"({"id":1}{"id":2})", "", 1},
    {R"({"id":1}] garbage \)", "", 1},
    {"null x", ""},
    {"nullx", ""},
    // Strings: escapes, surrogates and bad UTF-8.
    {R"({"name":"a\tb"})", "", 0, "a\tb"},
    {R"({"name":"\"\\\/\b\f\n\r\t"})", "", 0, "\"\\/\b\f\n\r\t"},
    {R"({"name":"\u00e9\u00C9\u20AC\u0000!"})", "", 0, "\xC3\xA9\xC3\x89\xE2\x82\xAC\0!"sv},
    {R"({"name":"\ud83d\ude00"})", "", 0, "\xF0\x9F\x98\x80"},
    {R"({"name":"\uD83D"})", "", 0, "\xEF\xBF\xBD"},
    {R"({"name":"\ude00x"})", "", 0, "\xEF\xBF\xBDx"},
    {R"({"name":"\ud83d\u0041"})", "", 0, "\xEF\xBF\xBD" "A"},
    {R"({"name":"\ud83d\ud83d\ude00"})", "", 0, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    {R"({"name":"\ude00\ud83d"})", "", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {R"({"name":"\ud83d\n"})", "", 0, "\xEF\xBF\xBD\n"},
    {"{\"name\":\"a\xFF" "b\xC3\"}", "", 0, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
    {"{\"name\":\"\xC0\xAF\xED\xA0\x80\"}", "", 0,
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"{\"name\":\"\xF4\x90\x80\x80\"}", "", 0,
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"{\"name\":\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\x7F\"}", "", 0,
     "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\x7F"},
};

// An ASSERT that fails here returns from this helper only, so the calling loop still goes on to
// the remaining rows.
void CheckCase(const Case& c, io::Reader& body) {
  Record r;
  const auto result = DecodeRecord(body, r);
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
  } else {
    // Has to be an ASSERT: the next line calls error(), which may not be used on a result that
    // holds success.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // A failure stores nothing, a type mismatch included.
  EXPECT_EQ(r.id, c.id);
  EXPECT_EQ(r.name, c.name);
  EXPECT_EQ(r.email, c.email);
}

TEST(JsonReader, Outcomes) {
  for (const Case& c : kCases) {
    // Prints the body with its unprintable bytes escaped, which tells rows apart that would look
    // the same on a terminal.
    SCOPED_TRACE(testing::PrintToString(c.body));
    io::StringReader whole(c.body);
    CheckCase(c, whole);
  }
}

// The same table with the body arriving in small pieces: the scanner must resume anywhere.
TEST(JsonReader, OutcomesInPieces) {
  // A step of 1 cuts through every literal, escape, surrogate pair and multibyte sequence. The
  // others move the cuts: with 3, the body {"id":1} arrives as {"i then d": then 1}.
  for (const std::size_t step : {1, 2, 3, 7}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::PrintToString(c.body) + " in pieces of " + std::to_string(step));
      ChunkReader pieces(c.body, step);
      CheckCase(c, pieces);
    }
  }
}

TEST(JsonReader, KeysFoldLikeUnicode) {
  // KELVIN SIGN folds onto k and LONG S onto s; nothing else non-ASCII folds onto ASCII.
  std::int64_t kind = 0;
  std::string status;
  // A table of its own, because none of the keys of Record contains a k or an s.
  const json::Field fields[] = {
      {"kind", json::FieldKind::Int64, &kind},
      {"status", json::FieldKind::String, &status},
  };
  // The escapes have to be decoded before keys are compared. The third key has a dotless i
  // (U+0131), which must not match "kind"; if it did, the 9 would replace the 3 stored earlier.
  io::StringReader body(R"({"\u212Aind":3,"\u017Ftatu\u017F":"ok","K\u0131nd":9})");
  ASSERT_TRUE(json::Decode(body, "Thing", fields).has_value());
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(status, "ok");
}

// Repeats open, then inner, then close: two levels of "[" and "]" give [[1]]. An open string with
// two brackets adds two levels per repetition, and an empty close leaves the text unfinished.
std::string Nested(std::size_t levels, std::string_view open, std::string_view close,
                   std::string_view inner = "1") {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonReader, NestingLimit) {
  // The outer object is level 1: 9999 more levels are allowed, 10000 more are not.
  const std::string arrays = R"({"x":)" + Nested(9999, "[", "]") + R"(,"id":4})";
  const std::string objects = R"({"x":)" + Nested(9999, R"({"a":)", "}") + R"(,"id":4})";
  // Reaches the limit exactly: 1 for the outer object, 4999 * 2 for the array and object pairs,
  // and 1 for the innermost [1] make 10000.
  const std::string mixed = R"({"x":)" + Nested(4999, R"([{"a":)", "}]", "[1]") + R"(,"id":4})";
  for (const std::string* body : {&arrays, &objects, &mixed}) {
    Record r;
    io::StringReader reader(*body);
    const auto result = DecodeRecord(reader, r);
    ASSERT_TRUE(result.has_value()) << result.error();
    // The id comes after the nested value, so it is stored only if the decoder finds its way back
    // to the outer object.
    EXPECT_EQ(r.id, 4);
  }
  // The bodies starting with an array have no outer object, so they need 10001 brackets to go one
  // too deep. The last one is never closed, yet the depth error is expected rather than
  // "unexpected EOF": the limit applies as a level opens.
  for (const std::string& body :
       {R"({"x":)" + Nested(10000, "[", "]") + "}", Nested(10001, "[", "]"),
        R"({"x":)" + Nested(10000, R"({"a":)", "}") + "}", Nested(10001, "[", "")}) {
    Record r;
    io::StringReader reader(body);
    EXPECT_EQ(DecodeRecord(reader, r).error(), "nesting deeper than 10000 levels");
  }
}

// Coroutine stacks are small: deep input must cost heap, not stack.
TEST(JsonReader, DeepInputOnASmallStack) {
  // Carries the body into the thread and the result out of it. It lives in the test's frame, so
  // the thread must be joined before the test returns.
  struct Job {
    std::string body;
    std::expected<void, std::string> result;
  } job;
  // The same mixed shape as in NestingLimit, again 10000 levels deep, with a name behind it to
  // show that decoding went through to the end.
  job.body = R"({"x":)" + Nested(4999, R"([{"a":)", "}]", "[1]") + R"(,"name":"deep"})";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 64 KiB over 10000 levels leaves between six and seven bytes for each, so even the smallest
  // stack frame per level would overflow.
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  // Captures nothing, which is what lets it convert to the plain function pointer pthread_create
  // takes; the job comes in through the argument instead.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    Record r;
    io::StringReader reader(j->body);
    j->result = DecodeRecord(reader, r);
    // The record is local to the thread, so a wrong name is turned into an error that the test can
    // see after the join.
    if (j->result && r.name != "deep") j->result = std::unexpected(std::string("name not stored"));
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // The result may be read only after this, when the thread has finished writing it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.result.has_value()) << job.result.error();
}

TEST(JsonReader, StopsReadingOnceTheValueIsComplete) {
  // After these pieces the stream would block; here it fails instead, so any read too many shows.
  const struct {
    std::vector<std::string> pieces;
    // The exact number of reads expected. In the second row the value ends within the first piece,
    // so "more" must stay unread; in the array row the mismatch is reported only after the second
    // piece brings the closing bracket.
    int reads;
    std::string_view error;
  } cases[] = {
      {{R"({"id":1)", "}"}, 2, ""},
      {{R"( {"name":"x"} )", "more"}, 1, ""},
      {{"[1,2", "]"}, 2, "json: cannot read array into value of type User"},
      {{"nu", "ll"}, 2, ""},
      {{R"("a)", R"(b")"}, 2, "json: cannot read string into value of type User"},
  };
  for (const auto& c : cases) {
    ScriptReader body(c.pieces, "blocked");
    Record r;
    const auto result = DecodeRecord(body, r);
    // A needless read would put "blocked" here in place of the expected text.
    EXPECT_EQ(result ? "" : result.error(), c.error) << c.pieces[0];
    EXPECT_EQ(body.reads(), c.reads) << c.pieces[0];
  }
}

// Strings, arrays, objects and literals show their own end, but a number ends only where another
// byte or the end of input follows.
TEST(JsonReader, TopLevelNumberNeedsTheByteAfterIt) {
  {
    ScriptReader body({"12"}, "blocked");  // could go on as 123
    Record r;
    EXPECT_EQ(DecodeRecord(body, r).error(), "blocked");
  }
  // The empty tail becomes an empty piece and so the end of input. The closing brace ends the
  // number without being a syntax error itself, since it lies past the value.
  for (const std::string_view tail : {""sv, " "sv, "}"sv}) {
    ScriptReader body({"12", std::string(tail)}, "");
    Record r;
    EXPECT_EQ(DecodeRecord(body, r).error(), "json: cannot read number into value of type User");
  }
}

TEST(JsonReader, ReadErrorIsTheFailure) {
  {
    // With no pieces, the very first read fails.
    ScriptReader body({}, "connection reset by peer");
    Record r;
    EXPECT_EQ(DecodeRecord(body, r).error(), "connection reset by peer");
  }
  {
    // An error partway through stores nothing, even of members already complete.
    ScriptReader body({R"({"name":"Ann","id":)"}, "unexpected EOF while reading chunk");
    Record r;
    // The reader's text comes back word for word and is not shortened to the decoder's own
    // "unexpected EOF".
    EXPECT_EQ(DecodeRecord(body, r).error(), "unexpected EOF while reading chunk");
    EXPECT_EQ(r.name, "");
  }
}

// The limit covers the bytes up to the end of the value, leading white space included. What
// follows a finished value does not count, however long it is.
TEST(JsonReader, SizeLimit) {
  const struct {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {R"({"name":"abcde"})", ""},                            // exactly 16 bytes
      {R"(  {"name":"abc"}   trailing data)", ""},            // complete by byte 16
      {R"({"name":"abcdef"})", "request body too large"},      // 17 bytes
      {R"(     {"name":"abcde"})", "request body too large"},  // white space counts
      {R"({"name":"abcdefg)", "unexpected EOF"},             // ends at the limit
      {R"({"name":"abcdefgh)", "request body too large"},     // runs past it
      {"                ", "EOF"},
      {"                 ", "request body too large"},
  };
  for (const auto& c : cases) {
    // One byte at a time, and then as much as the decoder's buffer has room for, so the limit must
    // hold however generous the reader is.
    for (const std::size_t step : {1, 4096}) {
      ChunkReader body(c.body, step);
      Record r;
      const auto result = DecodeRecord(body, r, 16);
      EXPECT_EQ(result ? "" : result.error(), c.error) << c.body << " step " << step;
      // One byte beyond the limit of 16 has to be read to tell a body that ends there from one
      // that goes on; more than that is never taken.
      EXPECT_LE(body.consumed(), 17u) << c.body;
    }
  }
}

TEST(JsonReader, DefaultSizeLimitIsOneMebibyte) {
  const std::size_t limit = 1 << 20;
  // The text around the letters is 11 bytes long, 9 in front and 2 behind, so the name has 1048565
  // letters and the closing brace is the last byte allowed.
  std::string fits = R"({"name":")" + std::string(limit - 11, 'a') + R"("})";
  ASSERT_EQ(fits.size(), limit);
  // One byte over the limit in total, but still accepted, because the value is complete before the
  // extra space.
  const std::string withTail = fits + " ";
  Record r;
  io::StringReader body(withTail);
  ASSERT_TRUE(DecodeRecord(body, r).has_value());
  EXPECT_EQ(r.name.size(), limit - 11);

  // The same extra space in front pushes the closing brace past the limit, and now the body is
  // refused.
  fits.insert(0, " ");
  io::StringReader tooLarge(fits);
  Record r2;
  EXPECT_EQ(DecodeRecord(tooLarge, r2).error(), "request body too large");
}

}  // namespace
