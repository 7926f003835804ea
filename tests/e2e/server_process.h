#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// A temporary working directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The server binary the end-to-end tests run: USERS_E2E_BINARY when set (an installed or packaged
// copy, say), otherwise the one this build made. The child inherits the environment.
std::string ServerBinary();

// The real server binary, run in a working directory with stdout and stderr captured to files.
class ServerProcess {
 public:
  explicit ServerProcess(std::string workDir);
  ~ServerProcess();  // kills the process if it still runs

  // Before Start: run another binary, with more variables in its environment.
  void SetBinary(std::string binary) { binary_ = std::move(binary); }
  void SetEnv(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
  }
  // Before Start: run it as this user (when the tests run as root), so that what it sends can be
  // told from what other parts send.
  void SetUser(std::string user) { user_ = std::move(user); }

  // Starts the binary. Does not wait for it to listen.
  void Start();
  // Waits until this process serves port 8081: it printed its start line, reported no failure
  // to listen and still runs once the port accepts. False if it exits or fails, or on time-out.
  bool WaitListening(int timeoutMs = 10000);
  // Waits for the start line "Server is running on port N" and for N to accept connections;
  // N, or -1 if the process exits first or time runs out.
  int WaitStartLine(int timeoutMs = 10000);
  // Waits for the process to exit and returns its exit status (or -1 on a signal / time-out).
  int WaitExit(int timeoutMs = 10000);
  bool Running();
  void Kill();
  // Sends `signal` to the process while it runs.
  void Signal(int signal);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::string workDir_;
  std::string binary_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string user_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// True when something accepts connections on 127.0.0.1:port.
bool PortOpen(int port);

inline constexpr std::string_view kPortTaken =
    "port 8081 is in use by another process; stop it to run the end-to-end tests";

// The check the end-to-end tests pass before they start: kPortTaken while something listens on
// port 8081, else empty. It binds as the server would instead of connecting, so a server already
// there is not contacted at all.
std::string PortCheck();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace e2e
