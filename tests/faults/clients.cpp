/*
 * Drives concurrent HTTP load against user-service copies on loopback, and records each request's
 * timing and outcome beside what it wrote or read. Each client thread loops in Run: it draws an
 * operation, sends it through a Connection, lets Record turn the reply into an outcome, and uses
 * that to update the ids it may pick next. One eventfd, watched by the waits inside an exchange,
 * lets Stop cut requests short. Threads append to separate vectors without a lock, so Ops belongs
 * after Wait or Stop has joined them. ReadFinalTable then fetches the surviving rows straight from
 * PostgreSQL for comparison.
 */
#include "tests/faults/clients.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <cstdlib>
#include <random>
#include <utility>

namespace faults {
namespace {

// Limits just the copy stored in an Op; Record parses the full reply body.
constexpr std::size_t kBodyKept = 240;
// Far beyond any list of a fault run: a reply this big is a fault of its own.
constexpr std::size_t kMostReplyBytes = std::size_t{64} << 20;
// Users a client keeps to pick from; a list refills it.
constexpr std::size_t kMostKnown = 2048;

}  // namespace

// ---------------------------------------------------------------------------------------------
// HTTP

void Connection::Close() {
  // Clearing the buffer along with the descriptor keeps leftover bytes of one connection from
  // being read as the start of a reply on the next.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

// True once fd_ has any event, errors and hang-ups included, so the caller's next socket call has
// to find out which. False means deadline, abort or a failed poll. A negative abortFd leaves the
// second slot out of the poll.
bool Connection::Wait(short events, Clock::time_point deadline, int abortFd) {
  // Bounded by the deadline; the count only guards against a poll that keeps waking for nothing.
  for (int spins = 0; spins < 1'000'000; ++spins) {
    // Rounded up, so that 0.4 ms left becomes a 1 ms poll instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd_, events, 0}, {abortFd, POLLIN, 0}};
    const int n = ::poll(p, abortFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    // Checked before the socket, so an abort wins when both are ready. The event is not read here:
    // it stays signalled and wakes the other clients too.
    if (abortFd >= 0 && (p[1].revents & POLLIN)) return false;
    if (p[0].revents != 0) return true;
  }
  return false;
}

// Leaves fd_ open on most failures; Exchange calls Close when this returns false.
bool Connection::Connect(Clock::time_point deadline, int abortFd) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (!Wait(POLLOUT, deadline, abortFd)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // Writability only says that the connection attempt has ended. SO_ERROR tells whether it
  // succeeded, for example 0 against ECONNREFUSED.
  return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Appends one read's worth to buf_, and callers loop until they have what they need. An end of
// stream is false just like an error, which suits replies whose length is known. The size is
// checked before reading, so buf_ can pass the limit by at most one 64 KiB read.
bool Connection::Fill(Clock::time_point deadline, int abortFd) {
  for (int tries = 0; tries < 1000; ++tries) {
    if (buf_.size() > kMostReplyBytes || !Wait(POLLIN, deadline, abortFd)) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
  }
  return false;
}

namespace {

// Starts after the first CRLF, which skips the status line. The value must match as a whole,
// ignoring case and surrounding blanks: "chunked" matches "Chunked" but not "gzip, chunked".
bool HeaderIs(std::string_view head, std::string_view name, std::string_view value) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const std::size_t start = at + 2;
    // Advanced before the checks, so that each continue below goes on to the next line; npos marks
    // the current line as the last.
    at = head.find("\r\n", start);
    std::string_view line = head.substr(start, at == std::string_view::npos ? head.npos : at - start);
    const std::size_t colon = line.find(':');
    // Comparing lengths first keeps strncasecmp inside the line, as the views are not
    // null-terminated.
    if (colon == line.npos || colon != name.size() ||
        strncasecmp(line.data(), name.data(), name.size()) != 0)
      continue;
    line.remove_prefix(colon + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.size() == value.size() && strncasecmp(line.data(), value.data(), value.size()) == 0)
      return true;
  }
  return false;
}

// The first header of that name decides. An absent header and one that does not start with a
// number that fits both give nullopt, and Exchange then reads the body until the connection
// closes.
std::optional<std::size_t> HeaderNumber(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    std::string_view line = head.substr(start, at == std::string_view::npos ? head.npos : at - start);
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        strncasecmp(line.data(), name.data(), name.size()) != 0)
      continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    if (ec != std::errc()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace

// Sends one request and reads one whole reply, all under a single deadline. Any failure closes the
// connection and gives a default Reply, never a partial one, and nothing is retried: a request
// that may have reached the server is not sent twice.
Reply Connection::Exchange(std::string_view method, std::string_view target,
                           std::string_view body, Clock::time_point deadline, int abortFd) {
  // A kept connection the server has closed meanwhile (or that holds stray bytes) is replaced
  // before sending, not found out after: then the request is known not to have gone.
  if (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout asks without waiting. An idle connection should have nothing to read, and a
    // close by the server also shows up as readable, so any result but 0 means it cannot be
    // reused.
    if (!buf_.empty() || ::poll(&p, 1, 0) != 0) Close();
  }
  if (fd_ < 0 && !Connect(deadline, abortFd)) {
    Close();
    return {};
  }
  std::string request;
  request.reserve(128 + body.size());
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  if (!keepAlive_) request.append("Connection: close\r\n");
  // An empty POST or PUT still states a length of 0, so the server need not guess whether a body
  // follows.
  if (!body.empty() || method == "POST" || method == "PUT")
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("\r\n").append(body);

  auto fail = [this] {
    Close();
    return Reply{};
  };
  for (std::size_t off = 0; off < request.size();) {
    // The socket is non-blocking, so a send may take just part of the request; off tracks how much
    // went. MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!Wait(POLLOUT, deadline, abortFd)) return fail();
    } else {
      return fail();
    }
  }

  std::size_t headEnd;
  while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill(deadline, abortFd)) return fail();
  const std::string head = buf_.substr(0, headEnd);
  // What remains in buf_ from here on is the start of the body, often already read together with
  // the headers.
  buf_.erase(0, headEnd + 4);
  Reply reply;
  // The shortest accepted head is like "HTTP/1.1 200", 12 characters, with the status at offsets 9
  // to 11.
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return fail();
  if (std::from_chars(head.data() + 9, head.data() + 12, reply.status).ec != std::errc() ||
      reply.status < 100)
    return fail();
  bool untilClose = false;
  // These replies end with their headers whatever the headers say; waiting for a body would run
  // into the deadline.
  if (method == "HEAD" || reply.status == 204 || reply.status == 304 || reply.status < 200) {
  } else if (HeaderIs(head, "Transfer-Encoding", "chunked")) {
    for (int chunks = 0;; ++chunks) {
      std::size_t crlf;
      while ((crlf = buf_.find("\r\n")) == std::string::npos)
        if (!Fill(deadline, abortFd)) return fail();
      std::size_t size = 0;
      // The size is hexadecimal, and parsing stops at the first other character, so "1a;x" reads
      // as 26. The limit check also keeps the sums below from overflowing.
      if (chunks > 1'000'000 ||
          std::from_chars(buf_.data(), buf_.data() + crlf, size, 16).ec != std::errc() ||
          size > kMostReplyBytes)
        return fail();
      if (size == 0) {
        // No trailers come from this server; skip any up to the empty line.
        buf_.erase(0, crlf + 2);
        while (!buf_.starts_with("\r\n") && buf_.find("\r\n\r\n") == std::string::npos)
          if (!Fill(deadline, abortFd)) return fail();
        buf_.erase(0, buf_.starts_with("\r\n") ? 2 : buf_.find("\r\n\r\n") + 4);
        break;
      }
      // A chunk is its size line, the data and a closing CRLF. For "5\r\nhello\r\n" crlf is 1, so
      // 1+2+5+2 = 10 bytes are needed and the data starts at offset 3.
      while (buf_.size() < crlf + 2 + size + 2)
        if (!Fill(deadline, abortFd)) return fail();
      reply.body.append(buf_, crlf + 2, size);
      buf_.erase(0, crlf + 2 + size + 2);
    }
  } else if (const auto length = HeaderNumber(head, "Content-Length")) {
    if (*length > kMostReplyBytes) return fail();
    while (buf_.size() < *length)
      if (!Fill(deadline, abortFd)) return fail();
    reply.body = buf_.substr(0, *length);
    buf_.erase(0, *length);
  } else {
    // Delimited by the end of the connection: only a clean close makes it whole.
    untilClose = true;
    // Reads directly instead of through Fill, which reports an orderly close and an error alike;
    // here the close is what completes the body.
    for (int reads = 0;; ++reads) {
      if (reads > 100'000 || !Wait(POLLIN, deadline, abortFd)) return fail();
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return fail();
      if (n > 0) buf_.append(tmp, static_cast<std::size_t>(n));
      if (buf_.size() > kMostReplyBytes) return fail();
    }
    reply.body = std::move(buf_);
  }
  // Any other connection stays open with its reply consumed, ready for the next Exchange.
  if (untilClose || !keepAlive_ || HeaderIs(head, "Connection", "close")) Close();
  return reply;
}

// ---------------------------------------------------------------------------------------------
// JSON of users

namespace {

// A strict one-pass reader over the text. Methods skip leading blanks and advance i_ past what
// they accept; after a false from String or User the position and the output may be half-way, so
// callers give up on the whole text.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  bool Eat(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view w) {
    Space();
    // Matches a prefix only; ParseUsers follows it with AtEnd, which turns away "nullx".
    if (s_.substr(i_).starts_with(w)) {
      i_ += w.size();
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Space();
    return i_ == s_.size();
  }

  // Takes the integer part alone and fails on overflow. In "12.5" it stops before the point, and
  // the caller's next Eat then rejects the text.
  bool Number(std::int64_t& n) {
    Space();
    const auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + s_.size(), n);
    if (ec != std::errc()) return false;
    i_ = static_cast<std::size_t>(end - s_.data());
    return true;
  }

  bool String(std::string& out) {
    out.clear();
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      // JSON requires control characters inside strings to be escaped.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low;
            if (!s_.substr(i_).starts_with("\\u")) return false;
            i_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          Utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // {"id":N,"name":"...","email":"..."}, keys in any order; others are not this service's.
  bool User(std::int64_t& id, Value& value) {
    if (!Eat('{')) return false;
    bool haveId = false, haveName = false, haveEmail = false;
    std::string key;
    do {
      if (!String(key) || !Eat(':')) return false;
      // The have flags also catch repeats: a second "id" fails this test and falls through to the
      // final else, which rejects the object.
      if (key == "id" && !haveId) {
        haveId = Number(id);
        if (!haveId) return false;
      } else if (key == "name" && !haveName) {
        haveName = String(value.name);
        if (!haveName) return false;
      } else if (key == "email" && !haveEmail) {
        haveEmail = String(value.email);
        if (!haveEmail) return false;
      } else {
        return false;
      }
    } while (Eat(','));
    return Eat('}') && haveId && haveName && haveEmail;
  }

 private:
  bool Hex4(std::uint32_t& cp) {
    if (s_.size() - i_ < 4) return false;
    const auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, cp, 16);
    // from_chars stops quietly at a non-hex character, so the end is compared to insist on all
    // four digits: "12G4" would otherwise pass as 0x12.
    if (ec != std::errc() || end != s_.data() + i_ + 4) return false;
    i_ += 4;
    return true;
  }
  // Picks the shortest encoding by range, six bits to each continuation byte. 0x1F600 takes the
  // last branch and becomes F0 9F 98 80.
  static void Utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A view, so the text must outlive the Parser.
  std::string_view s_;
  // Never passes s_.size(), which keeps substr from throwing and the subtraction in Hex4 from
  // wrapping.
  std::size_t i_ = 0;
};

}  // namespace

bool ParseUser(std::string_view json, std::int64_t& id, Value& value) {
  Parser p(json);
  return p.User(id, value) && p.AtEnd();
}

// "null" and "[]" both count as an empty list. On false, users may still hold the entries read
// before the error.
bool ParseUsers(std::string_view json, std::vector<std::pair<std::int64_t, Value>>& users) {
  users.clear();
  Parser p(json);
  if (p.Word("null")) return p.AtEnd();
  if (!p.Eat('[')) return false;
  if (p.Eat(']')) return p.AtEnd();  // not this server's empty list, but a list all the same
  do {
    std::pair<std::int64_t, Value> user;
    if (!p.User(user.first, user.second)) return false;
    users.push_back(std::move(user));
  } while (p.Eat(','));
  return p.Eat(']') && p.AtEnd();
}

// Turns a reply into what may be concluded about the operation. kOk and kNotFound come from
// recognised answers, kFailed from refusals, and kUnknown means that a write may or may not have
// taken effect.
void Record(Op& op, const Reply& reply) {
  op.status = reply.status;
  op.body = reply.body.substr(0, kBodyKept);
  switch (reply.status) {
    case 200: {
      // A 200 that does not read as this service's answer says nothing certain about what was
      // read, nor which id a create got.
      op.outcome = Outcome::kUnknown;
      std::int64_t id = 0;
      Value value;
      switch (op.kind) {
        case Kind::kCreate:
          if (!ParseUser(reply.body, id, value)) return;
          op.id = id;
          break;
        case Kind::kFetch:
          // An answer about another id than the one asked for is as unusable as one that does not
          // parse.
          if (!ParseUser(reply.body, id, value) || (op.id && id != *op.id)) return;
          op.value = std::move(value);
          break;
        case Kind::kList:
          if (!ParseUsers(reply.body, op.listed)) return;
          break;
        case Kind::kUpdate:
        // The 200 alone confirms these; their body is not examined.
        case Kind::kDelete:
          break;
      }
      op.outcome = Outcome::kOk;
      return;
    }
    case 404:
      // Only the service's own text proves that the user is missing. Any other 404, say for an
      // unknown path, is just a failed request.
      op.outcome = reply.body.starts_with("User not found") ? Outcome::kNotFound : Outcome::kFailed;
      return;
    case 500:
      // PostgreSQL refused the statement and its transaction was rolled back (a duplicate e-mail,
      // a constraint, a conflict). A lost connection, a deadline or an unconfirmed commit is a
      // 503 from this server, so only a 503 or no answer leaves a write's outcome open.
      op.outcome = Outcome::kFailed;
      return;
    default:
      // Other 4xx replies are refusals, while the rest, a 503 among them, leave the outcome open.
      op.outcome = reply.status >= 400 && reply.status < 500 ? Outcome::kFailed : Outcome::kUnknown;
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Load

Load::Load(LoadOptions options) : options_(std::move(options)) {
  // A caller that passes its own start gets invoked and completed times counted from that moment.
  if (options_.start == Clock::time_point{}) options_.start = Clock::now();
  // Non-blocking, so that the read in Start returns at once when no earlier Stop has signalled it.
  abortFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Load::~Load() {
  Stop(true);
  if (abortFd_ >= 0) ::close(abortFd_);
}

double Load::Now() const {
  return std::chrono::duration<double>(Clock::now() - options_.start).count();
}

// With alternate a client moves to the next copy on each operation: with three ports client 2 uses
// 2, 0, 1, 2. Without it client 4 stays on copy 1. Needs at least one port, which Start checks.
std::size_t Load::CopyFor(int client, std::size_t seq) const {
  const std::size_t c = static_cast<std::size_t>(client);
  return (options_.alternate ? c + seq : c) % options_.ports.size();
}

void Load::Start() {
  // Does nothing until the threads of an earlier run have been joined.
  if (!threads_.empty() || options_.ports.empty() || options_.clients <= 0) return;
  stop_ = false;
  std::uint64_t cuts;  // an earlier Stop(true)'s
  [[maybe_unused]] const ssize_t n = ::read(abortFd_, &cuts, sizeof cuts);
  // Sized before any thread starts, because each thread keeps a reference to its own element.
  // Operations of an earlier run are dropped.
  ops_.assign(static_cast<std::size_t>(options_.clients), {});
  for (int c = 0; c < options_.clients; ++c) threads_.emplace_back([this, c] { Run(c); });
}

void Load::Stop(bool cut) {
  // Set before the signal, so that a client whose request is cut finds it at its next loop check
  // and does not start another. Without cut, requests under way may still run to their timeout.
  stop_ = true;
  if (cut && abortFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(abortFd_, &one, sizeof one);
  }
  Join();
}

void Load::Wait() { Join(); }

void Load::Join() {
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

std::vector<Op> Load::Ops() const {
  std::vector<Op> all;
  for (const auto& ops : ops_) all.insert(all.end(), ops.begin(), ops.end());
  // Stable, so operations with equal times keep their order within a client.
  std::stable_sort(all.begin(), all.end(),
                   [](const Op& a, const Op& b) { return a.invoked < b.invoked; });
  return all;
}

namespace {

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// The body of one client thread. Connections, random generator and known ids are its own, so it
// needs no locking.
void Load::Run(int client) {
  // Adding the client number gives each client a different seed, and the same options give it the
  // same seed again. The operations can still differ between runs, as they also depend on the
  // replies.
  std::mt19937_64 rng(options_.seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(client));
  std::vector<std::unique_ptr<Connection>> connections;
  for (const int port : options_.ports)
    connections.push_back(std::make_unique<Connection>(port, options_.keepAlive));
  std::vector<std::int64_t> known;
  std::vector<Op>& ops = ops_[static_cast<std::size_t>(client)];
  std::uint64_t written = 0;
  const Clock::time_point end = Clock::now() + options_.duration;
  auto pick = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto forget = [&known](std::int64_t id) { std::erase(known, id); };

  // Checked between operations only; a request begun just before the end may finish after it.
  for (std::size_t seq = 0; seq < options_.maxOps && !stop_ && Clock::now() < end; ++seq) {
    const bool someone = !known.empty();
    // In the order of Kind's values, since the index drawn below is cast to Kind. Operations that
    // need an id weigh nothing until one is known.
    const int weights[] = {std::max(options_.creates, 0), someone ? std::max(options_.updates, 0) : 0,
                           someone ? std::max(options_.deletes, 0) : 0,
                           someone ? std::max(options_.fetches, 0) : 0, std::max(options_.lists, 0)};
    int total = 0;
    for (const int w : weights) total += w;
    Op op;
    op.client = client;
    op.kind = Kind::kCreate;
    if (total > 0) {
      // Walks the weights, subtracting as it goes. With 3, 2, 1, 4, 0 a roll of 4 passes the
      // first, leaving 1, and 1 < 2 picks index 1, an update. If all weights are zero, the create
      // set above stands.
      int roll = std::uniform_int_distribution<int>(0, total - 1)(rng);
      for (int k = 0; k < 5; ++k) {
        if (roll < weights[k]) {
          op.kind = static_cast<Kind>(k);
          break;
        }
        roll -= weights[k];
      }
    }
    std::string method, target = "/users", body;
    if (op.kind == Kind::kUpdate || op.kind == Kind::kDelete || op.kind == Kind::kFetch) {
      op.id = known[pick(known.size())];
      target = "/users/?id=" + std::to_string(*op.id);
    }
    if (op.kind == Kind::kCreate || op.kind == Kind::kUpdate) {
      const std::string name = options_.tag + std::to_string(client) + "-" + std::to_string(++written);
      op.value = Value{name, name + "@f.test"};
      body = "{\"name\":" + Quoted(op.value->name) + ",\"email\":" + Quoted(op.value->email) + "}";
    }
    switch (op.kind) {
      case Kind::kCreate: method = "POST"; break;
      case Kind::kUpdate: method = "PUT"; break;
      case Kind::kDelete: method = "DELETE"; break;
      case Kind::kFetch:
      case Kind::kList: method = "GET"; break;
    }

    Connection& connection = *connections[CopyFor(client, seq)];
    // Taken right around the exchange, connecting included, so that whatever the server did for a
    // reply received lies between invoked and completed.
    op.invoked = Now();
    const Reply reply = connection.Exchange(method, target, body,
                                            Clock::now() + options_.requestTimeout, abortFd_);
    op.completed = Now();
    Record(op, reply);

    // An unknown or failed outcome leaves the known ids alone; an id that has in fact gone is
    // dropped once a request for it is answered with not found.
    if (op.outcome == Outcome::kOk) {
      switch (op.kind) {
        case Kind::kCreate:
          known.push_back(*op.id);
          break;
        case Kind::kDelete:
          forget(*op.id);
          break;
        case Kind::kList:
          // The newest are the likeliest to be still there.
          known.clear();
          // Keeps the tail of the list: of 3000 users it starts at index 952 and takes the last
          // 2048.
          for (std::size_t i = op.listed.size() > kMostKnown ? op.listed.size() - kMostKnown : 0;
               i < op.listed.size(); ++i)
            known.push_back(op.listed[i].first);
          break;
        default:
          break;
      }
    } else if (op.outcome == Outcome::kNotFound) {
      forget(*op.id);
    }
    // A create adds at most one id per round, so dropping the oldest is enough to hold the limit.
    if (known.size() > kMostKnown) known.erase(known.begin());
    ops.push_back(std::move(op));
    if (options_.pause.count() > 0 && !stop_) std::this_thread::sleep_for(options_.pause);
  }
}

// ---------------------------------------------------------------------------------------------
// The final table

namespace {

// One attempt; empty on success, else why not.
std::string ReadOnce(const std::string& conninfo, Clock::time_point deadline,
                     std::vector<std::pair<std::int64_t, Value>>& rows) {
  // The caller's string is expanded as the database name; the bound on connecting comes after
  // it and so wins.
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {conninfo.c_str(), "5", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  // Closes the connection on every return. The messages returned below belong to it, but they are
  // copied into the returned string before this destructor runs.
  struct Finish {
    PGconn* c;
    ~Finish() { PQfinish(c); }
  } finish{conn};
  if (conn == nullptr) return "out of memory";
  if (PQstatus(conn) != CONNECTION_OK) return PQerrorMessage(conn);
  // Asynchronous, so that a database that stopped answering cannot hold the caller past its
  // deadline.
  if (PQsetnonblocking(conn, 1) != 0 ||
      !PQsendQuery(conn, "SELECT id, name, email FROM users ORDER BY id"))
    return PQerrorMessage(conn);
  // PQflush gives 1 while part of the query is still unsent. Waiting in slices of 100 ms lets the
  // deadline be checked in between.
  for (int flushes = 0; PQflush(conn) == 1; ++flushes) {
    pollfd p{PQsocket(conn), POLLOUT, 0};
    if (flushes > 10000 || Clock::now() >= deadline) return "timed out sending the query";
    ::poll(&p, 1, 100);
  }
  std::string error;
  bool got = false;
  for (int rounds = 0; rounds < 100'000; ++rounds) {
    if (!PQconsumeInput(conn)) return PQerrorMessage(conn);
    // PQgetResult would block while a result is incomplete, so it is called only once this reports
    // that it will not.
    if (PQisBusy(conn)) {
      if (Clock::now() >= deadline) return "timed out waiting for the rows";
      pollfd p{PQsocket(conn), POLLIN, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    PGresult* result = PQgetResult(conn);
    // A null result marks the end of the query, and only then is the outcome known; an error can
    // still follow earlier results.
    if (result == nullptr) break;
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
      rows.clear();
      // Columns are read by position and must follow the order in the SELECT: id, name, email.
      for (int r = 0; r < PQntuples(result); ++r) {
        std::int64_t id = 0;
        const char* text = PQgetvalue(result, r, 0);
        std::from_chars(text, text + PQgetlength(result, r, 0), id);
        rows.emplace_back(id, Value{PQgetvalue(result, r, 1), PQgetvalue(result, r, 2)});
      }
      got = true;
    } else {
      error = PQresultErrorMessage(result);
    }
    PQclear(result);
  }
  // An error outranks rows already collected, so a table that may be incomplete is not reported as
  // read.
  if (!error.empty()) return error;
  return got ? "" : "no rows came";
}

}  // namespace

// Retries until a read succeeds or patience runs out, for a database that may still be recovering.
// At least one attempt is made, even with no patience, and history changes only on success.
bool ReadFinalTable(const std::string& conninfo, History& history,
                    std::chrono::milliseconds patience, std::string* error) {
  const Clock::time_point deadline = Clock::now() + patience;
  std::string why = "not tried";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::vector<std::pair<std::int64_t, Value>> rows;
    // Each attempt may take a while more than the patience left, so that the last one is whole.
    why = ReadOnce(conninfo, std::max(deadline, Clock::now() + std::chrono::seconds(5)), rows);
    if (why.empty()) {
      history.finalTable = std::move(rows);
      return true;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Reports the reason of the last attempt only.
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace faults
