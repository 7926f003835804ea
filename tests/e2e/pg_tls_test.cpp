// users-server-pg against a PostgreSQL reached over TCP as in production: verified TLS, a role
// with a SCRAM password read from a password file. A wrong certificate, host name or password
// stops it at start; the password shows in no log line, reply or metric, whatever goes wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/pgschema/pgschema.h"
#include "pg_copy.h"
#include "tests/pgserver/pg_server.h"

namespace e2e {
namespace {

// Fixed: the test has a network namespace of its own.
constexpr int kPgPort = 5433;
constexpr int kClosedPort = 5499;
// Generous: a start under ASan on a busy machine.
constexpr int kWaitMs = 60000;

// Blanks, a quote, a colon and a backslash: each needs escaping in SQL, URLs and the password
// file, and each word is one a leak would show.
const std::string kPassword = "Sekr1t Canary7:Quill\\Wombat'Zephyr";
const std::string kWrongPassword = "Axolotl Pangolin9";
const std::string kRotatedPassword = "Rotated Narwhal5";

// Every secret above, whole and as its words of four characters or more.
std::vector<std::string> SecretPieces() {
  std::vector<std::string> pieces;
  for (const std::string& secret : {kPassword, kWrongPassword, kRotatedPassword}) {
    pieces.push_back(secret);
    std::string word;
    for (const char c : secret + ' ') {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        word.push_back(c);
        continue;
      }
      if (word.size() >= 4) pieces.push_back(word);
      word.clear();
    }
  }
  return pieces;
}

void ExpectNoSecret(const std::string& text, const std::string& where) {
  for (const std::string& piece : SecretPieces()) {
    EXPECT_EQ(text.find(piece), std::string::npos)
        << where << " shows \"" << piece << "\":\n" << text;
  }
}

std::string Whole(const Response& r) {
  std::string all = r.statusLine + "\n";
  for (const auto& [name, value] : r.headers) all += name + ": " + value + "\n";
  return all + r.body;
}

std::string SqlLiteral(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// A value in a libpq key=value string.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

std::string PercentEncoded(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// One line of a password file for the role "app" anywhere.
std::string PassLine(const std::string& password) {
  std::string line = "*:*:*:app:";
  for (const char c : password) {
    if (c == ':' || c == '\\') line.push_back('\\');
    line.push_back(c);
  }
  return line + "\n";
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

class PgTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("USERS_PRIVATE_NET") == nullptr) {
      GTEST_SKIP() << "needs a private network namespace (run as root through private-net)";
    }
    if (!Shell("command -v openssl >/dev/null")) GTEST_SKIP() << "openssl not installed";
    // Only the files the cases name are read by the copies.
    ::unsetenv("PGPASSFILE");
    ::unsetenv("PGPASSWORD");
    ::unsetenv("CREDENTIALS_DIRECTORY");
    MakeCertificates();
    pg_ = std::make_unique<pg_test::PgServer>(
        pg_test::PgServer::Tls{kPgPort, certs_.File("server.pem"), certs_.File("server.key")});
    if (!pg_->Available()) GTEST_SKIP() << pg_->Reason();
    // The table as the program makes it, owned by the superuser; the role may only use it.
    for (const std::string& sql :
         {std::string(pgschema::kCreateTable),
          "CREATE ROLE app LOGIN PASSWORD " + SqlLiteral(kPassword),
          "GRANT " + std::string(pgschema::kRights) + " ON users TO app"}) {
      ASSERT_EQ(pg_->Query(sql), std::vector<std::string>{}) << sql;
    }
    WriteSecret(files_.File("pgpass"), PassLine(kPassword));
    WriteSecret(files_.File("wrong-pgpass"), PassLine(kWrongPassword));
    ASSERT_EQ(::mkdir(files_.File("credentials").c_str(), 0700), 0);
    WriteSecret(files_.File("credentials/pgpass"), PassLine(kPassword));
  }

  void MakeCertificates() {
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string quiet = " >>openssl.log 2>&1";
    WriteFile(certs_.File("san.cnf"), "subjectAltName=IP:127.0.0.1\n");
    ASSERT_TRUE(Shell("cd " + certs_.Path() + " && openssl req -x509" + ec +
                    " -keyout ca.key -out ca.pem -days 2 -subj /CN=users-test-ca" + quiet +
                    " && openssl req -x509" + ec +
                    " -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=unrelated-ca" +
                    quiet + " && openssl req" + ec +
                    " -keyout server.key -out server.csr -subj /CN=users-db" + quiet +
                    " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
                    " -CAcreateserial -days 2 -extfile san.cnf -out server.pem" +
                    quiet))
        << ReadFile(certs_.File("openssl.log"));
  }

  static void WriteSecret(const std::string& path, const std::string& text) {
    WriteFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }

  // The URL the copies use; the password is never in it.
  std::string Url(const std::string& extra = "", int port = kPgPort,
                  const std::string& rootCert = "ca.pem") const {
    std::string url = "host=127.0.0.1 port=" + std::to_string(port) +
                      " user=app dbname=postgres sslmode=verify-full sslrootcert=" +
                      certs_.File(rootCert);
    if (!extra.empty()) url += " " + extra;
    return url;
  }

  // A copy with its admin listener; port -1 when it did not come up (or exited).
  std::unique_ptr<PgCopy> Launch(const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
    auto copy = std::make_unique<PgCopy>();
    copy->process.SetBinary(PgBinary());
    copy->process.SetEnv("USERS_DATABASE_URL", url);
    copy->process.SetEnv("USERS_ADDR", "127.0.0.1:0");
    copy->process.SetEnv("USERS_ADMIN_ADDR", "127.0.0.1:0");
    // No ~/.pgpass of the machine's can stand in for the files under test.
    copy->process.SetEnv("HOME", copy->dir.Path());
    for (const auto& [name, value] : env) copy->process.SetEnv(name, value);
    copy->process.Start();
    copy->port = copy->process.WaitStartLine(kWaitMs);
    return copy;
  }

  // The copy's output so far, checked for secrets.
  static void ExpectQuietOutput(const ServerProcess& process) {
    ExpectNoSecret(process.Stdout(), "stdout");
    ExpectNoSecret(process.Stderr(), "stderr");
  }

  TempDir certs_, files_;
  std::unique_ptr<pg_test::PgServer> pg_;
};

TEST_F(PgTls, StartsOverVerifiedTlsWithThePasswordFromAFile) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
  } ways[] = {
      {"PGPASSFILE", {{"PGPASSFILE", files_.File("pgpass")}}},
      // As a service manager hands over credentials: a directory with a file "pgpass".
      {"CREDENTIALS_DIRECTORY", {{"CREDENTIALS_DIRECTORY", files_.File("credentials")}}},
  };
  int round = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    auto copy = Launch(Url(), way.env);
    ASSERT_GT(copy->port, 0) << copy->process.Stderr();
    std::string body = R"({"name":"Tls","email":"tls)";
    body += std::to_string(++round);
    body += R"(@x"})";
    const Response created = DoOn(copy->port, "POST", "/users", body);
    const long long id = IdOf(created);
    ASSERT_GT(id, 0) << created.statusLine << "\n" << created.body;
    const Response fetched = DoOn(copy->port, "GET", "/users/?id=" + std::to_string(id));
    EXPECT_EQ(fetched.status, 200) << fetched.body;
    EXPECT_NE(fetched.body.find("tls" + std::to_string(round) + "@x"), std::string::npos)
        << fetched.body;
    // Every connection of the role came over TLS (the server lets no other in, but say so).
    EXPECT_EQ(pg_->Query("SELECT bool_and(s.ssl) FROM pg_stat_ssl s JOIN pg_stat_activity a "
                         "USING (pid) WHERE a.usename = 'app'"),
              std::vector<std::string>{"t"});
    const int admin = AdminPort(copy->process);
    ASSERT_GT(admin, 0) << copy->process.Stdout();
    const Response metrics = DoOn(admin, "GET", "/metrics");
    EXPECT_EQ(metrics.status, 200);
    for (const Response* r : {&created, &fetched, &metrics}) ExpectNoSecret(Whole(*r), "a reply");
    ExpectQuietOutput(copy->process);
  }
}

TEST_F(PgTls, AWrongCertificateHostPasswordOrUrlEndsTheStartWithoutShowingThePassword) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"PGPASSFILE", files_.File("pgpass")}};
  const std::string encoded = PercentEncoded(kPassword);
  const struct {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> env;
    const char* says;  // in stderr
  } cases[] = {
      {"an unrelated CA", Url("", kPgPort, "other-ca.pem"), good, "certificate verify failed"},
      {"a host name the certificate does not name", Url("host=localhost hostaddr=127.0.0.1"),
       good, "does not match host name"},
      {"a wrong password in the file", Url(), {{"PGPASSFILE", files_.File("wrong-pgpass")}},
       "password authentication failed"},
      {"a closed port", Url("", kClosedPort), good, "Connection refused"},
      {"a bad percent-escape beside the password",
       "postgresql://app:" + encoded + "%zz@127.0.0.1:" + std::to_string(kPgPort) + "/postgres",
       {}, "invalid database URL"},
      {"a port that is no number",
       "postgresql://app:" + encoded + "@127.0.0.1:notaport/postgres", {},
       "invalid database URL"},
      {"an unquoted blank in the password",
       "host=127.0.0.1 port=" + std::to_string(kPgPort) + " user=app password=Sekr1t Canary7 "
       "dbname=postgres",
       {}, "invalid database URL"},
      {"an unknown sslmode",
       "host=127.0.0.1 port=" + std::to_string(kPgPort) + " user=app password=" +
           Quoted(kPassword) + " dbname=postgres sslmode=bogus",
       {}, "invalid sslmode value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = Launch(c.url, c.env);
    EXPECT_EQ(copy->port, -1);
    EXPECT_EQ(copy->process.WaitExit(kWaitMs), 1);
    const std::string err = copy->process.Stderr();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    ExpectQuietOutput(copy->process);
  }
}

TEST_F(PgTls, ADatabaseThatTurnsAwayIsAnswered503WithoutShowingThePassword) {
  auto copy = Launch(Url(), {{"PGPASSFILE", files_.File("pgpass")}, {"USERS_DB_TIMEOUT", "5s"}});
  ASSERT_GT(copy->port, 0) << copy->process.Stderr();
  const int admin = AdminPort(copy->process);
  ASSERT_GT(admin, 0) << copy->process.Stdout();
  ASSERT_GT(IdOf(DoOn(copy->port, "POST", "/users", R"({"name":"Ann","email":"ann@x"})")), 0);

  // The role's password changes and its sessions are cut: new connections are refused.
  ASSERT_EQ(pg_->Query("ALTER ROLE app PASSWORD " + SqlLiteral(kRotatedPassword)),
            std::vector<std::string>{});
  pg_->Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'app'");
  const struct {
    const char* name;
    std::function<void()> make;
  } phases[] = {
      {"the password rotated", [] {}},
      {"the server stopped", [&] { ASSERT_TRUE(pg_->Stop()) << pg_->Log(); }},
  };
  int round = 0;
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    phase.make();
    ++round;
    for (const std::string& request :
         {Request("GET", "/users/?id=1"), Request("GET", "/users"),
          Request("POST", "/users", CreateBody(round, 0))}) {
      Client client(copy->port);
      client.Send(request);
      const Response reply = client.Read();
      EXPECT_EQ(reply.status, 503) << request << "\n" << reply.body;
      ExpectNoSecret(Whole(reply), "a reply");
    }
    for (const char* path : {"/metrics", "/readyz", "/livez"}) {
      ExpectNoSecret(Whole(DoOn(admin, "GET", path)), path);
    }
  }
  EXPECT_TRUE(copy->process.Running());
  EXPECT_NE(copy->process.Stderr().find("password authentication failed"), std::string::npos)
      << copy->process.Stderr();
  ExpectQuietOutput(copy->process);
}

}  // namespace
}  // namespace e2e
