#pragma once

// What the tests of users-server-pg share: its binary, raw requests, creates and their ids.

#include <string>

#include "http_client.h"

namespace e2e {

// USERS_E2E_PG_BINARY when set (a packaged copy, say), otherwise the one this build made.
std::string PgBinary();

// A raw HTTP/1.1 request that keeps the connection open.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& body = "");

// A create request's body with an e-mail of its own.
std::string CreateBody(int client, int i);

// The id of a created user's reply, or -1.
long long IdOf(const Response& r);

}  // namespace e2e
