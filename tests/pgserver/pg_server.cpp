/*
 * Runs a private PostgreSQL cluster by driving initdb, pg_basebackup and pg_ctl as child processes
 * under the user "nobody". A constructor that gets past its checks fills data/ below a new
 * directory, adjusts the settings there, calls Start() and sets available_ last; the destructor
 * reads dir_ and available_ to tell how much there is to undo. The tools' output gathers in log
 * files beside data/, which end up in the exception texts. Query() talks to the server through
 * libpq on the Unix socket, while Processes() and SignalAll() work from postmaster.pid and /proc.
 */
#include "tests/pgserver/pg_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pg_test {
namespace {

namespace fs = std::filesystem;

// The newest installed server version's binaries.
std::string FindBinaries() {
  std::string best;
  // With the error code a missing directory gives an empty loop instead of an exception; the empty
  // result then becomes the reason InitDb() reports.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const fs::path bin = entry.path() / "bin";
    if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl") && bin.string() > best) {
      best = bin.string();
    }
  }
  return best;
}

std::string ServerOptions(const std::string& dir, int port) {
  // Tests need no durability; the socket lives beside the data, and no TCP port is opened unless
  // one was asked for.
  std::string options = "-k " + dir + " -c fsync=off -c shared_buffers=16MB";
  // Without a port the default number names the socket. With one, say 5433, -p also renames the
  // socket to .s.PGSQL.5433, so Url() has to carry the port too.
  if (port == 0) return options + " -c listen_addresses=";
  return options + " -c listen_addresses=127.0.0.1 -p " + std::to_string(port);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A copy of `from` at `to` that only "nobody" may read, as the server wants its key.
void CopyForNobody(const std::string& from, const std::string& to) {
  // Needs a successful InitDb() before it: that is where a missing "nobody" is caught, so the
  // lookup is not tested again here.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  const passwd* nobody = ::getpwnam("nobody");
  if (::chown(to.c_str(), nobody->pw_uid, nobody->pw_gid) != 0 || ::chmod(to.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot hand " + to + " to nobody");
  }
}

}  // namespace

int RunAsNobody(const std::vector<std::string>& argv, const std::string& logPath) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return -1;
  // The ids and the argument array are made before the fork, so the child allocates nothing before
  // it execs. The array points into argv, and argv[0] must be a full path because execv does not
  // search PATH.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Opened while the child still has the caller's rights; the descriptor stays writable after
    // the change of user.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    // The order matters: once the uid is given up, the process may no longer change its groups.
    // 126 reports a failure here, 127 a failed exec.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    if (::chdir("/") != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // An exit status of 1 comes back as 1; a child ended by a signal has no status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PgServer::MakeDir() {
  // mkdtemp writes the final name over the X's in place and makes the directory with mode 0700, so
  // under root it must be handed to "nobody" before initdb can write there.
  std::string pattern = (fs::temp_directory_path() / "users-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const passwd* nobody = ::getpwnam("nobody");
  if (::getuid() == 0 && ::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
    throw std::runtime_error("chown of " + dir_ + " failed");
  }
}

PgServer::PgServer(StandbyOf standby) : bin_(standby.primary.bin_) {
  if (!standby.primary.Available()) {
    // An unavailable primary makes the standby unavailable for the same reason, not a failure.
    reason_ = standby.primary.Reason();
    return;
  }
  MakeDir();
  // A host that starts with a slash is a socket directory to libpq. No port is passed, so the
  // primary must use the default one. -R leaves the connection settings in postgresql.auto.conf,
  // which is why the cluster name is appended and must not replace the file.
  const int copied =
      RunAsNobody({bin_ + "/pg_basebackup", "-D", dir_ + "/data", "-R", "-X", "stream", "-h",
                   standby.primary.dir_, "-U", "postgres", "--no-sync"},
                  dir_ + "/basebackup.log");
  if (copied != 0) throw std::runtime_error("pg_basebackup failed: " + Log());
  // The standby names itself, so that the primary can wait for it by name.
  std::ofstream(dir_ + "/data/postgresql.auto.conf", std::ios::app)
      << "cluster_name = 'standby'\n";
  if (!Start()) throw std::runtime_error("the standby did not start: " + Log());
  available_ = true;
}

PgServer::PgServer() : bin_(FindBinaries()) {
  InitDb();
  if (!reason_.empty()) return;
  if (!Start()) throw std::runtime_error("PostgreSQL did not start: " + Log());
  available_ = true;
}

PgServer::PgServer(Tls tls) : bin_(FindBinaries()), port_(tls.port) {
  InitDb();
  if (!reason_.empty()) return;
  // initdb wants an empty data directory, so these files go in after it, and before Start(), which
  // makes the server read them. pg_hba.conf is truncated because the first matching line decides,
  // and initdb's own trust lines would let TCP clients in without a password.
  const std::string data = dir_ + "/data";
  CopyForNobody(tls.certFile, data + "/tls-server.crt");
  CopyForNobody(tls.keyFile, data + "/tls-server.key");
  // The socket stays for the superuser (Query, pg_ctl); over TCP only TLS with a password.
  std::ofstream(data + "/pg_hba.conf", std::ios::trunc)
      << "local all all trust\n"
         "local replication all trust\n"
         "hostssl all all 127.0.0.1/32 scram-sha-256\n";
  // The server reads this file after postgresql.conf, so these values win; relative file names
  // count from the data directory.
  std::ofstream(data + "/postgresql.auto.conf", std::ios::app)
      << "ssl = on\n"
         "ssl_cert_file = 'tls-server.crt'\n"
         "ssl_key_file = 'tls-server.key'\n"
         "password_encryption = 'scram-sha-256'\n";
  if (!Start()) throw std::runtime_error("PostgreSQL did not start: " + Log());
  available_ = true;
}

void PgServer::InitDb() {
  // A missing prerequisite only sets reason_, before any directory exists; whatever fails later
  // throws.
  if (bin_.empty()) {
    reason_ = "PostgreSQL server binaries not found under /usr/lib/postgresql (package postgresql)";
    return;
  }
  if (::getpwnam("nobody") == nullptr) {
    reason_ = "no user \"nobody\" to run PostgreSQL as";
    return;
  }
  MakeDir();
  const int initdb = RunAsNobody({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres",
                                  "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"},
                                 dir_ + "/initdb.log");
  if (initdb != 0) {
    throw std::runtime_error("initdb failed (" + std::to_string(initdb) +
                             "): " + ReadAll(dir_ + "/initdb.log"));
  }
}

PgServer::~PgServer() {
  // An empty dir_ means nothing was created, and the paths below would start at the root
  // directory.
  if (dir_.empty()) return;
  if (available_) {
    SignalAll(SIGCONT);  // a test may have left it frozen
    // Immediate mode skips the final checkpoint, as the data is thrown away. A completed stop
    // removes postmaster.pid, so the SIGKILL after it finds processes only if the stop did not
    // work.
    RunAsNobody({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"},
                dir_ + "/pg_ctl.log");
    SignalAll(SIGKILL);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PgServer::Url() const {
  std::string url = "host=" + dir_ + " user=postgres dbname=postgres";
  if (port_ != 0) url += " port=" + std::to_string(port_);
  return url;
}

bool PgServer::Stop() {
  return RunAsNobody({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"},
                     dir_ + "/pg_ctl.log") == 0;
}

bool PgServer::Start() {
  // Must come first, or a leftover lock makes the server refuse to start. The options are given on
  // the command line and not stored, so a restart has to pass them again.
  RemoveLockOfKilledServer();
  return RunAsNobody({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-o",
                      ServerOptions(dir_, port_), "-w", "start"},
                     dir_ + "/pg_ctl.log") == 0;
}

void PgServer::RemoveLockOfKilledServer() const {
  // A killed postmaster whose parent never reaps it (no init in a container) stays a zombie,
  // and the server takes the zombie's pid in the lock file for a live postmaster.
  std::ifstream pidFile(dir_ + "/data/postmaster.pid");
  int postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) return;
  std::ifstream stat("/proc/" + std::to_string(postmaster) + "/stat");
  std::string line;
  std::getline(stat, line);
  // For "4711 (postgres) Z 1 ..." the three characters after the last ')' are " Z ", a zombie. A
  // live process keeps its lock; for a pid that is gone the line is empty, and the server detects
  // that case by itself.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || line.substr(close + 1, 3) != " Z ") return;
  // The data directory's lock, and the socket's beside it.
  std::error_code ec;
  fs::remove(dir_ + "/data/postmaster.pid", ec);
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".s.PGSQL.") && name.ends_with(".lock")) fs::remove(entry.path(), ec);
  }
}

std::vector<std::string> PgServer::Query(const std::string& sql) const {
  PGconn* conn = PQconnectdb(Url().c_str());
  std::vector<std::string> rows;
  if (PQstatus(conn) != CONNECTION_OK) {
    rows.push_back(std::string("ERROR: ") + PQerrorMessage(conn));
    PQfinish(conn);
    return rows;
  }
  PGresult* res = PQexec(conn, sql.c_str());
  // A row of 1 and a null becomes "1|NULL". A command without rows gives an empty vector, and an
  // error gives one "ERROR: " entry, so callers must look at the text.
  const auto status = PQresultStatus(res);
  if (status == PGRES_TUPLES_OK) {
    for (int r = 0; r < PQntuples(res); ++r) {
      std::string row;
      for (int c = 0; c < PQnfields(res); ++c) {
        if (c != 0) row.push_back('|');
        row.append(PQgetisnull(res, r, c) ? "NULL" : PQgetvalue(res, r, c));
      }
      rows.push_back(std::move(row));
    }
  } else if (status != PGRES_COMMAND_OK) {
    rows.push_back(std::string("ERROR: ") + PQresultErrorMessage(res));
  }
  PQclear(res);
  PQfinish(conn);
  return rows;
}

bool PgServer::Promote() {
  return RunAsNobody({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "promote"},
                     dir_ + "/pg_ctl.log") == 0;
}

std::vector<int> PgServer::Processes() const {
  std::vector<int> pids;
  std::ifstream pidFile(dir_ + "/data/postmaster.pid");
  int postmaster = 0;
  // kill() takes 0 and negative numbers as groups of processes, so such a pid must not reach
  // SignalAll(). Without a pid file the list is empty and no signal is sent.
  if (!(pidFile >> postmaster) || postmaster <= 0) return pids;
  // The postmaster goes first, so a SIGKILL or SIGSTOP hits it before it can react to the loss of
  // its children.
  pids.push_back(postmaster);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the command may hold blanks, the last ')' ends it.
    const std::size_t close = line.rfind(')');
    // A process may end between the listing and the read; its line is then empty and it is passed
    // over.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int ppid = 0;
    if (rest >> state >> ppid && ppid == postmaster) pids.push_back(std::stoi(name));
  }
  return pids;
}

void PgServer::SignalAll(int signal) const {
  for (const int pid : Processes()) ::kill(pid, signal);
}

std::string PgServer::Log() const {
  std::string all;
  // Each file has its own stream, because inserting a missing or empty file sets the failbit and
  // would block the files after it.
  for (const char* name : {"/basebackup.log", "/pg_ctl.log", "/server.log"}) {
    std::ifstream in(dir_ + name);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

}  // namespace pg_test
