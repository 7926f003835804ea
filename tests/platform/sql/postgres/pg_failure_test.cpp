// Which failures of PostgreSQL and libpq a client sees as an unavailable database (503), which as
// the statement's own error (500), and that no value of a URL or address leaks into them.
#include "platform/sql/postgres/pg_failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/sql/postgres/pg_connect_plan.h"

namespace platform::sql::detail {
namespace {

// The codes are judged whole and not by their class: 57P01 to 57P03 make the database unavailable,
// while 57P04 of the same class stays the statement's own error.
TEST(PgFailure, EachSqlstateIsUnavailableOrTheStatementsOwnError) {
  const struct {
    const char* sqlstate;
    const char* reply;  // what the client is told
  } cases[] = {
      {"08001", "database unavailable: cannot connect (08001)"},
      {"08006", "database unavailable: connection lost (08006)"},
      {"08P01", "database unavailable: connection failure (08P01)"},
      {"57P01", "database unavailable: server shutting down (57P01)"},
      {"57P02", "database unavailable: server shutting down after a crash (57P02)"},
      {"57P03", "database unavailable: server starting up or shutting down (57P03)"},
      {"57014", "database unavailable: statement cancelled or timed out (57014)"},
      {"55P03", "database unavailable: lock timeout (55P03)"},
      {"25006", "database unavailable: server is read-only (25006)"},
      {"53300", "database unavailable: too many connections (53300)"},
      {"53100", "database unavailable: disk full (53100)"},
      {"53400", "database unavailable: server out of resources (53400)"},
      // The statement's own: the server's message, as before.
      {"23505", "the server's message (23505)"},
      {"22021", "the server's message (22021)"},
      {"42P01", "the server's message (42P01)"},
      {"40001", "the server's message (40001)"},
      {"57P04", "the server's message (57P04)"},
      {"", "the server's message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sqlstate);
    // The same message goes in with every code. An unavailable database replaces it with fixed
    // words, the other codes let it through, and an empty code adds no brackets.
    const Error e = ForClient("the server's message", c.sqlstate);
    EXPECT_EQ(e.Text(), c.reply);
    // The expected flag is derived from the reply's opening words, so text and flag cannot drift
    // apart in the table.
    EXPECT_EQ(e.IsUnavailable(), std::string_view(c.reply).starts_with("database unavailable"));
  }
  // Connecting failed, whatever the server said: unavailable, the detail only in the log.
  EXPECT_EQ(CannotConnect("28P01").Text(), "database unavailable: cannot connect (28P01)");
  // A code that has its own words keeps them even when connecting failed; 28P01 above falls back
  // to the general ones.
  EXPECT_EQ(CannotConnect("53300").Text(), "database unavailable: too many connections (53300)");
  EXPECT_TRUE(CannotConnect("3D000").IsUnavailable());
  // The argument must not show in the client's text.
  EXPECT_EQ(DeadlinePassed("x").Text(), "database unavailable: timed out");
  EXPECT_TRUE(CommitNotReplicated().IsUnavailable());
}

TEST(PgFailure, TheSqlstateOfAVerboseConnectMessage) {
  // The code is the five characters after the severity. The table also holds a quoted database
  // name with a colon and two spaces inside, which must not be taken for that place, a message
  // without any code, and one of four characters, which gives an empty result.
  const struct {
    const char* message;
    const char* sqlstate;
  } cases[] = {
      {"connection to server on socket \"/tmp/x/.s.PGSQL.5432\" failed: FATAL:  53300: sorry, "
       "too many clients already",
       "53300"},
      {"connection to server at \"db\" (10.0.0.1), port 5432 failed: FATAL:  3D000: database "
       "\"a:  b\" does not exist",
       "3D000"},
      {"connection to server on socket \"/tmp/x/.s.PGSQL.5432\" failed: No such file or "
       "directory",
       ""},
      {"FATAL:  5330: short", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VerboseSqlstate(c.message), c.sqlstate) << c.message;
}

TEST(PgFailure, RedactedHidesEveryQuotedValueAndKeepsOneLine) {
  EXPECT_EQ(Redacted("invalid percent-encoded token: \"s3cret%zz\""),
            "invalid percent-encoded token: \"...\"");
  // Everything in quotes goes, even the harmless equals sign, because the function does not judge
  // which quoted part is a value. The trailing newline is dropped as well.
  EXPECT_EQ(Redacted("missing \"=\" after \"s3cret\" in connection info string\n"),
            "missing \"...\" after \"...\" in connection info string");
  // Without a closing quote the rest of the text is hidden, since the value may run to the end.
  EXPECT_EQ(Redacted("unterminated quoted string \"s3cret"), "unterminated quoted string \"...");
}

TEST(PgFailure, TheLogLineKeepsServerTextOnOneLine) {
  ::testing::internal::CaptureStderr();
  // A newline, an escape and a delete character, then a two-byte UTF-8 letter. The three control
  // bytes must come out as visible \x codes, while the letter's bytes stay as they are.
  LogFailure("a\nb\x1b\x7f\xC3\xA9", "08006");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Only the end is compared, because the line may begin with something before the word postgres.
  EXPECT_TRUE(log.ends_with(" postgres: a\\x0ab\\x1b\\x7f\xC3\xA9 (08006)\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(PgConnectPlan, HostsPortsAndTimeoutAsLibpqReadsThem) {
  auto plan = PgConnectPlan::Parse(
      "host=/a,db.example,10.0.0.2 port=5433,5434,5435 connect_timeout=1 user=u "
      "target_session_attrs=read-write client_encoding=LATIN1");
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->hosts.size(), 3u);
  EXPECT_EQ(plan->hosts[1].host, "db.example");
  EXPECT_EQ(plan->hosts[2].port, "5435");
  EXPECT_EQ(plan->perHost, std::chrono::seconds(2));  // libpq's least
  // Every other option goes to each attempt; the encoding is always UTF-8.
  const std::vector<std::pair<std::string, std::string>> options{
      {"user", "u"}, {"target_session_attrs", "read-write"}};
  // Hosts, ports and the timeout have become fields of the plan and must not be passed on a second
  // time. The LATIN1 asked for is dropped too.
  EXPECT_EQ(plan->options, options);

  plan = PgConnectPlan::Parse("postgresql://u@h1:5432,h2/db");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->hosts.size(), 2u);
  EXPECT_EQ(plan->hosts[0].port, "5432");
  // A host without a port keeps an empty one instead of taking over its neighbour's 5432.
  EXPECT_EQ(plan->hosts[1].port, "");
  // Zero stands for a URL that sets no connect_timeout; the minimum of two seconds applies only to
  // one that was given.
  EXPECT_EQ(plan->perHost, std::chrono::seconds(0));

  plan = PgConnectPlan::Parse("users");  // a bare word names the database
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->options, (std::vector<std::pair<std::string, std::string>>{{"dbname", "users"}}));

  // A socket directory and literal IPv6 and IPv4 addresses can be used as they are, while a host
  // name has to be resolved first.
  EXPECT_TRUE(NeedsNoLookup("/run/postgresql"));
  EXPECT_TRUE(NeedsNoLookup("::1"));
  EXPECT_TRUE(NeedsNoLookup("127.0.0.1"));
  EXPECT_FALSE(NeedsNoLookup("db.example"));
}

}  // namespace
}  // namespace platform::sql::detail
