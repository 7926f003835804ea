#pragma once

#include <expected>
#include <span>
#include <string>

#include "internal/model/user.h"
#include "platform/io/reader.h"

namespace model {

// Reads one JSON value from `body` into `user`: an object's "id", "name" and "email" members
// (keys matched in any ASCII case), or null, which leaves `user` as it is. On failure `user` is
// left untouched and the text says why (it is meant for the client).
std::expected<void, std::string> DecodeUser(platform::io::Reader& body, User& user);

// {"id":1,"name":"..","email":".."}, strings HTML-safe escaped.
void AppendJSON(std::string& out, const User& user);

// The users as an array in order, or null when there are none.
void AppendJSON(std::string& out, std::span<const User> users);

}  // namespace model
