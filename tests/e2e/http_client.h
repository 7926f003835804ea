#pragma once

#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct Response {
  std::string statusLine;  // without CRLF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  bool chunked = false;
  bool ok = false;  // a whole reply was read

  const std::string* Header(const std::string& name) const;
};

// A blocking client over one TCP connection to 127.0.0.1, for raw bytes in and replies out.
class Client {
 public:
  // A `receiveBuffer` (bytes) other than 0 keeps the kernel from taking much more than that
  // ahead of the reads, so that the server is made to wait for a slow reader.
  explicit Client(int port = 8081, int receiveBuffer = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Reads one reply; `noBody` for replies to HEAD.
  Response Read(bool noBody = false);
  // Waits until `n` bytes of replies have arrived, kept for Read; false if they do not.
  bool Prefetch(std::size_t n);
  // True when the server has closed the connection (reads end of stream within the wait).
  bool Closed(int waitMs = 2000);

 private:
  bool Fill();
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection; adds Host and Content-Length, and Connection: close.
Response Do(const std::string& method, const std::string& target, const std::string& body = "",
            bool withBody = false);
// The same to another port.
Response DoOn(int port, const std::string& method, const std::string& target,
              const std::string& body = "", bool withBody = false);

}  // namespace e2e
