#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_test {

// One parsed reply as it came off the wire.
struct Reply {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // chunked bodies decoded
  std::string raw;   // every byte of this reply

  int Status() const { return std::atoi(status_line.c_str() + 9); }
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(n[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) return v;
    }
    return std::nullopt;
  }
};

// A blocking loopback client. Reads give up after 10 s so that a broken server fails the test
// instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything until the server closes the connection.
  std::string ReadToClose() {
    while (Fill()) {
    }
    return std::exchange(buf_, std::string());
  }

  // Exactly n bytes (fewer if the connection ends first).
  std::string ReadExactly(std::size_t n) {
    while (buf_.size() < n && Fill()) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // One reply: framed by Content-Length, chunked coding, or the end of the connection.
  // `head_request`: the reply carries no body whatever its fields say.
  Reply ReadReply(bool head_request = false) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) throw std::runtime_error("connection ended inside a reply head: " + buf_);
    }
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    r.raw = head;
    std::size_t line_end = head.find("\r\n");
    r.status_line = head.substr(0, line_end);
    std::size_t pos = line_end + 2;
    while (pos < end) {
      const std::size_t e = head.find("\r\n", pos);
      const std::string line = head.substr(pos, e - pos);
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    const int status = r.Status();
    if (head_request || status < 200 || status == 204 || status == 304) return r;
    if (auto te = r.Get("Transfer-Encoding"); te && *te == "chunked") {
      for (;;) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!Fill()) throw std::runtime_error("connection ended inside a chunk header");
        const std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        r.raw += buf_.substr(0, le + 2);
        buf_.erase(0, le + 2);
        const std::string data = ReadExactly(size + 2);
        r.raw += data;
        if (size == 0) break;
        r.body += data.substr(0, size);
      }
      return r;
    }
    if (auto cl = r.Get("Content-Length")) {
      r.body = ReadExactly(std::stoul(*cl));
      r.raw += r.body;
      return r;
    }
    r.body = ReadToClose();
    r.raw += r.body;
    return r;
  }

  // Whether the server has closed the connection (EOF, or a reset) with nothing left to read;
  // false when it stays open and quiet until the read times out.
  bool ServerClosed() {
    if (!buf_.empty()) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) {
      buf_.push_back(c);
      return false;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Whether any byte arrives within `ms` milliseconds (the connection staying open and quiet
  // gives false).
  bool DataWithin(int ms) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  int fd() const { return fd_; }

 private:
  bool Fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace http_test
