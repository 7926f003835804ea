#pragma once

#include <sys/types.h>

#include <string>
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

  // Starts the binary. Does not wait for it to listen.
  void Start();
  // Waits until port 8081 accepts connections; false if the process exits first or time runs out.
  bool WaitListening(int timeoutMs = 10000);
  // Waits for the start line "Server is running on port N" and for N to accept connections;
  // N, or -1 if the process exits first or time runs out.
  int WaitStartLine(int timeoutMs = 10000);
  // Waits for the process to exit and returns its exit status (or -1 on a signal / time-out).
  int WaitExit(int timeoutMs = 10000);
  bool Running();
  void Kill();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::string workDir_;
  std::string binary_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// True when something accepts connections on 127.0.0.1:port.
bool PortOpen(int port);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace e2e
