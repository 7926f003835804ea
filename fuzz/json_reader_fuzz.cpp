// Request bodies as a client could send them, into the User reader; then the writer on what was
// read and on the raw bytes.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/model/user_json.h"
#include "platform/io/reader.h"
#include "platform/json/reader.h"
#include "platform/json/utf8.h"
#include "platform/json/writer.h"

namespace {

#define CHECK(cond)                                                                  \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

struct Outcome {
  bool ok = false;
  std::string error;
  model::User user;

  bool operator==(const Outcome& o) const {
    return ok == o.ok && error == o.error && user.ID == o.user.ID && user.Name == o.user.Name &&
           user.Email == o.user.Email;
  }
};

class PieceReader final : public platform::io::Reader {
 public:
  PieceReader(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  std::expected<std::size_t, std::string> Read(char* buf, std::size_t cap) override {
    const std::size_t n = std::min({cap, step_, data_.size()});
    if (n != 0) std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

Outcome Run(std::string_view input, std::size_t step,
            std::size_t maxBytes = platform::json::kMaxValueBytes) {
  PieceReader body(input, step);
  Outcome o;
  const platform::json::Field fields[] = {
      {"id", platform::json::FieldKind::Int64, &o.user.ID},
      {"name", platform::json::FieldKind::String, &o.user.Name},
      {"email", platform::json::FieldKind::String, &o.user.Email},
  };
  const auto result = platform::json::Decode(body, "User", fields, maxBytes);
  o.ok = result.has_value();
  if (!o.ok) o.error = result.error();
  return o;
}

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const std::size_t n = platform::json::utf8::SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

bool IsMismatch(const Outcome& o) { return !o.ok && o.error.starts_with("json: cannot read "); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome whole = Run(input, 4096);

  // A failure stores nothing.
  if (!whole.ok) CHECK(whole.user.ID == 0 && whole.user.Name.empty() && whole.user.Email.empty());
  if (whole.ok) CHECK(ValidUtf8(whole.user.Name) && ValidUtf8(whole.user.Email));

  // However the body is cut into reads, the outcome is the same.
  CHECK(Run(input, 1 + size % 7) == whole);

  // A limit the body fits in changes nothing; a smaller one can only say so.
  CHECK(Run(input, 4096, size) == whole);
  if (size > 0) {
    const Outcome limited = Run(input, 4096, size - 1);
    CHECK(limited == whole || limited.error == "request body too large");
  }

  // Once the value is complete, what follows it is never looked at.
  if (whole.ok || IsMismatch(whole)) {
    const std::string more = std::string(input) + "}\"x";
    CHECK(Run(more, 4096) == whole);
  }

  // What was read is written as valid JSON that reads back the same.
  if (whole.ok) {
    std::string text;
    model::AppendJSON(text, whole.user);
    const Outcome again = Run(text, 4096);
    CHECK(again == whole);
  }

  // Any bytes are written as a string that reads back as themselves when they were valid UTF-8,
  // with nothing HTML-unsafe or line-breaking left raw.
  std::string quoted = R"({"email":)";
  platform::json::AppendString(quoted, input);
  quoted += '}';
  for (const char c : quoted) {
    CHECK(c != '<' && c != '>' && c != '&' && static_cast<unsigned char>(c) >= 0x20);
  }
  CHECK(quoted.find("\xE2\x80\xA8") == std::string::npos);
  CHECK(quoted.find("\xE2\x80\xA9") == std::string::npos);
  const Outcome back = Run(quoted, 4096);
  CHECK(back.ok && ValidUtf8(back.user.Email));
  if (ValidUtf8(input)) CHECK(back.user.Email == input);
  return 0;
}
