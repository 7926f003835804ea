#pragma once

#include <string>
#include <vector>

namespace pg_test {

// A throw-away PostgreSQL cluster for one test: initdb into a fresh temporary directory as the
// unprivileged user "nobody" (the server refuses to run as root), listening only on a Unix socket
// in that directory (no TCP port unless asked for), stopped and removed at destruction.
class PgServer {
 public:
  // Creates and starts the cluster. When the server binaries are not installed, Available() is
  // false and Reason() says why; any other failure to start is a test failure.
  PgServer();
  // A TCP listener as a production server would have one: 127.0.0.1:port, TLS with the given
  // certificate and key (PEM files; copied into the cluster's directory with the ownership and
  // mode the server demands), passwords stored as SCRAM, and TCP clients let in only over TLS with
  // a password. The Unix socket stays open to the superuser without one. Only for a private
  // network namespace: the port is fixed. StandbyOf does not take such a primary.
  struct Tls {
    int port = 0;
    std::string certFile;
    std::string keyFile;
  };
  explicit PgServer(Tls tls);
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
  // Fast shutdown (open connections are cut) and start again; both wait until done. Start also
  // starts a server whose processes were killed.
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
  int port_ = 0;     // the TCP port, and the number in the socket's name; 0: the default
  void MakeDir();
  void InitDb();
  void RemoveLockOfKilledServer() const;
};

// Runs `argv` as the user "nobody" with output appended to `logPath`; the exit status, or -1.
int RunAsNobody(const std::vector<std::string>& argv, const std::string& logPath);

}  // namespace pg_test
