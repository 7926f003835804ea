/*
 * Composes request text and JSON bodies by plain concatenation, and picks the id out of a reply
 * with a regex instead of a JSON parser.
 */
#include "pg_helpers.h"

#include <cstdlib>
#include <regex>

namespace e2e {

std::string PgBinary() {
  const char* chosen = std::getenv("USERS_E2E_PG_BINARY");
  // Set but empty counts as unset.
  return chosen != nullptr && *chosen != '\0' ? chosen : USERS_SERVER_PG_BINARY;
}

std::string Request(const std::string& method, const std::string& target,
                    const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

std::string CreateBody(int client, int i) {
  // The dash keeps pairs apart: (1, 12) gives c1-12@x, (11, 2) gives c11-2@x.
  std::string body = R"({"name":"n","email":"c)";
  body.append(std::to_string(client)).append("-").append(std::to_string(i)).append("@x\"}");
  return body;
}

long long IdOf(const Response& r) {
  // Anchored to the body's start, so a list, which opens with a bracket, yields -1.
  static const std::regex id(R"(^\{"id":(\d+),)");
  std::smatch m;
  return r.status == 200 && std::regex_search(r.body, m, id) ? std::stoll(m[1]) : -1;
}

}  // namespace e2e
