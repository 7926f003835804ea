/*
 * Speaks plain HTTP/1.1 to a server on the loopback address and parses replies as far as the tests
 * need. DoOn opens a connection per request, sends, reads and records the exchange. A Client can
 * also read several replies in turn, since Read removes from buf_ only the bytes of a reply framed
 * by length or chunks. Failures do not throw: a reply cut short is returned before `ok` is set.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace e2e {

// Names match without regard to case and the first match wins. The pointer leads into `headers`,
// so it lasts only as long as they stay unchanged.
const std::string* Response::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return &v;
  return nullptr;
}

Client::Client(int port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Before connecting: the window offered to the server is settled then.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Marks a failed connection: Send then returns at once, and Fill gives up when its poll times
    // out.
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::Send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from `off`. MSG_NOSIGNAL makes a
    // closed peer an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

bool Client::Fill() {
  pollfd p{fd_, POLLIN, 0};
  // Waits at most 10 seconds; false stands for a timeout, an error and the end of the stream
  // alike.
  if (::poll(&p, 1, 10000) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

bool Client::Prefetch(std::size_t n) {
  // Consumes nothing, so a later Read still finds these bytes.
  while (buf_.size() < n)
    if (!Fill()) return false;
  return true;
}

bool Client::Closed(int waitMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char c;
  // Peeking leaves a waiting byte for Read. Only an orderly close gives 0; waiting data or an
  // error gives false.
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

Response Client::Read(bool noBody) {
  Response r;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return r;
  const std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  r.statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 204 No Content" the code starts at offset 9 and is three characters long.
  r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    // npos marks the last header, as `head` was cut before the blank line.
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // These replies end with their head whatever the headers say. The caller must announce a HEAD
  // reply through noBody, because its Content-Length describes a body that is not sent.
  if (noBody || r.status == 204 || r.status == 304 || r.status / 100 == 1) {
    r.ok = true;
    return r;
  }
  if (const std::string* te = r.Header("Transfer-Encoding"); te && *te == "chunked") {
    r.chunked = true;
    for (;;) {
      std::size_t crlf;
      while ((crlf = buf_.find("\r\n")) == std::string::npos)
        if (!Fill()) return r;
      const std::size_t size = std::strtoul(buf_.substr(0, crlf).c_str(), nullptr, 16);
      // Waits for the size line, the data and both line ends: for "5\r\nhello\r\n", crlf is 1 and
      // 1 + 2 + 5 + 2 = 10 bytes are needed.
      while (buf_.size() < crlf + 2 + size + 2)
        if (!Fill()) return r;
      r.body.append(buf_, crlf + 2, size);
      buf_.erase(0, crlf + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (const std::string* cl = r.Header("Content-Length")) {
    const std::size_t n = std::strtoul(cl->c_str(), nullptr, 10);
    while (buf_.size() < n)
      if (!Fill()) return r;
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
  } else {
    // With neither chunks nor a length, the body is whatever arrives until Fill fails.
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  r.ok = true;
  return r;
}

namespace {

std::string JSONString(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// With USERS_E2E_RECORD set, every exchange is appended to that file as one JSON line, so that
// the replies can be checked against the API document afterwards.
void Record(const std::string& method, const std::string& target, const std::string& body,
            const Response& r) {
  const char* path = std::getenv("USERS_E2E_RECORD");
  if (path == nullptr || *path == '\0') return;
  std::string line = "{\"method\":" + JSONString(method) + ",\"target\":" + JSONString(target) +
                     ",\"requestBody\":" + JSONString(body) + ",\"complete\":" +
                     (r.ok ? "true" : "false") + ",\"status\":" + std::to_string(r.status) +
                     ",\"headers\":[";
  for (std::size_t i = 0; i < r.headers.size(); ++i)
    line += (i ? ",[" : "[") + JSONString(r.headers[i].first) + "," +
            JSONString(r.headers[i].second) + "]";
  line += "],\"body\":" + JSONString(r.body) + "}\n";
  if (FILE* f = std::fopen(path, "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace

Response Do(const std::string& method, const std::string& target, const std::string& body,
            bool withBody) {
  return DoOn(8081, method, target, body, withBody);
}

Response DoOn(int port, const std::string& method, const std::string& target,
              const std::string& body, bool withBody) {
  Client c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  // withBody makes an empty body explicit as Content-Length: 0; without it the header is left out.
  if (withBody || !body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.Send(req);
  Response r = c.Read(method == "HEAD");
  Record(method, target, body, r);
  return r;
}

}  // namespace e2e
