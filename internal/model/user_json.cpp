/*
 * Moves users between JSON and the struct: decoding gives the platform's decoder a table of keys,
 * kinds and field addresses, while encoding appends to the caller's string, the list form calling
 * the single one per element.
 */
#include "internal/model/user_json.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace model {

std::expected<void, std::string> DecodeUser(platform::io::Reader& body, User& user) {
  using platform::json::FieldKind;
  const platform::json::Field fields[] = {
      {"id", FieldKind::Int64, &user.ID},
      {"name", FieldKind::String, &user.Name},
      {"email", FieldKind::String, &user.Email},
  };
  return platform::json::Decode(body, "User", fields);
}

void AppendJSON(std::string& out, const User& user) {
  out.append(R"({"id":)");
  platform::json::AppendInt(out, user.ID);
  out.append(R"(,"name":)");
  platform::json::AppendString(out, user.Name);
  out.append(R"(,"email":)");
  platform::json::AppendString(out, user.Email);
  out.push_back('}');
}

void AppendJSON(std::string& out, std::span<const User> users) {
  // An empty list goes out as null, not as [].
  if (users.empty()) {
    out.append("null");
    return;
  }
  std::size_t estimate = 2;
  // The 40 covers 29 fixed bytes (keys, quotes, braces, a comma) and an id of up to 11 characters;
  // longer ids or escaped text just make the string grow again.
  for (const User& u : users) estimate += 40 + u.Name.size() + u.Email.size();
  out.reserve(out.size() + estimate);
  out.push_back('[');
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (i != 0) out.push_back(',');
    AppendJSON(out, users[i]);
  }
  out.push_back(']');
}

}  // namespace model
