/*
 * Starts a server binary as a child process for the end-to-end tests, follows it through output
 * files in its working directory, and reaps it. Start must come first; the two start waits then
 * poll both the child's state and its captured stdout until the expected line appears and the port
 * accepts a connection. Exit is noticed by Running or forced by Kill, and both keep the wait
 * status that WaitExit decodes. The remaining helpers make temporary folders, read and write files
 * and probe ports.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "users-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  // A test may have made a folder read-only; give write access back so it can be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ServerBinary() {
  const char* chosen = std::getenv("USERS_E2E_BINARY");
  // A variable that is set but empty counts as unset.
  return chosen != nullptr && *chosen != '\0' ? chosen : USERS_SERVER_BINARY;
}

ServerProcess::ServerProcess(std::string workDir)
    : workDir_(std::move(workDir)), binary_(ServerBinary()) {}

ServerProcess::~ServerProcess() { Kill(); }

void ServerProcess::Start() {
  // Opened with O_TRUNC in the child, so a second Start in the same folder drops the earlier
  // output.
  const std::string out = workDir_ + "/.stdout", err = workDir_ + "/.stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // _exit rather than exit: the forked child must not run the test program's exit handlers or
    // flush its copied stdio buffers.
    if (::chdir(workDir_.c_str()) != 0) ::_exit(126);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
    // Groups go first and the user ID last, since after setuid the process may no longer change
    // its groups. The output files are already open by then, so the new user needs no right to
    // create them.
    if (!user_.empty()) {
      const passwd* pw = ::getpwnam(user_.c_str());
      if (pw == nullptr || ::initgroups(user_.c_str(), pw->pw_gid) != 0 ||
          ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
        ::_exit(126);
      }
    }
    ::execl(binary_.c_str(), binary_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

// Also reaps: waitpid hands over an exit status only once, so it is stored in status_ and pid_
// becomes -1 for later calls.
bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    pid_ = -1;
    return false;
  }
  return true;
}

bool ServerProcess::WaitListening(int timeoutMs) {
  // An open port alone does not say whose it is: only our child, started and not failed, is ours.
  const auto ours = [this] {
    const std::string out = Stdout();
    return out.starts_with("Server is running on port 8081\n") &&
           out.find("Error Starting Server") == std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    // Checked again after the connect, because the child may have exited or reported an error
    // while another process answered on the port.
    if (ours() && PortOpen(8081)) return Running() && ours();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int ServerProcess::WaitStartLine(int timeoutMs) {
  const std::string prefix = "Server is running on port ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return -1;
    const std::string out = Stdout();
    const std::size_t end = out.find('\n');
    // The newline shows the line is complete; without it, a half-written "port 40" of "port 40123"
    // would be read as port 40.
    if (end != std::string::npos && out.rfind(prefix, 0) == 0) {
      const int port = std::atoi(out.c_str() + prefix.size());
      if (PortOpen(port)) return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Gives -1 both on timeout and when a signal ended the child, so only a normal exit yields its
// code.
int ServerProcess::WaitExit(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ServerProcess::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    // Makes a repeated Kill, such as the destructor's, do nothing rather than signal a reused
    // process ID.
    pid_ = -1;
  }
}

void ServerProcess::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

std::string ServerProcess::Stdout() const { return ReadFile(workDir_ + "/.stdout"); }
std::string ServerProcess::Stderr() const { return ReadFile(workDir_ + "/.stderr"); }

bool PortOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Tries to bind instead of connecting, so a server already there sees no connection. Bind errors
// other than EADDRINUSE do not count as taken.
std::string PortCheck() {
  // One socket for IPv6 and IPv4 where the system has IPv6, as the server listens.
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_port = htons(8081);
  any6.sin6_addr = in6addr_any;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_port = htons(8081);
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr* addr = reinterpret_cast<const sockaddr*>(&any6);
  socklen_t len = sizeof any6;
  if (fd >= 0) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr = reinterpret_cast<const sockaddr*>(&any4);
    len = sizeof any4;
  }
  // Connections of earlier runs waiting out TIME_WAIT do not count; a listener does.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool taken = ::bind(fd, addr, len) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken ? std::string(kPortTaken) : std::string();
}

// A file that cannot be opened reads as empty, which lets the start waits poll before the child
// has created its output.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace e2e
