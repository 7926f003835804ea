#pragma once

#include <string>
#include <vector>

namespace pg_test {

// A throw-away PostgreSQL cluster for one test: initdb into a fresh temporary directory as the
// unprivileged user "nobody" (the server refuses to run as root), listening only on a Unix socket
// in that directory (no TCP port), stopped and removed at destruction.
class PgServer {
 public:
  // Creates and starts the cluster. When the server binaries are not installed, Available() is
  // false and Reason() says why; any other failure to start is a test failure.
  PgServer();
  // A streaming standby of `primary` (pg_basebackup -R), started; it follows the primary until
  // promoted.
  struct StandbyOf {
    const PgServer& primary;
  };
  explicit PgServer(StandbyOf standby);
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  bool Available() const { return available_; }
  const std::string& Reason() const { return reason_; }

  // A libpq connection string for the cluster's "postgres" database.
  std::string Url() const;
  // Fast shutdown (open connections are cut) and start again; both wait until done.
  bool Stop();
  bool Start();
  // Runs `sql` on a connection of its own; the rows, fields joined by '|', or "ERROR: ..." text.
  std::vector<std::string> Query(const std::string& sql) const;
  // The server's log so far, for failure messages.
  std::string Log() const;
  // The directory that holds the socket.
  const std::string& SocketDir() const { return dir_; }
  // Makes a standby the primary; waits until it is.
  bool Promote();
  // The postmaster and every process it started (backends, walsender, ...).
  std::vector<int> Processes() const;
  // Sends `signal` to all of Processes() (SIGSTOP freezes the server as a hung machine would;
  // SIGKILL is a crash).
  void SignalAll(int signal) const;

 private:
  bool available_ = false;
  std::string reason_;
  std::string bin_;
  std::string dir_;  // holds data/, the socket and the log
  void MakeDir();
};

// Runs `argv` as the user "nobody" with output appended to `logPath`; the exit status, or -1.
int RunAsNobody(const std::vector<std::string>& argv, const std::string& logPath);

}  // namespace pg_test
