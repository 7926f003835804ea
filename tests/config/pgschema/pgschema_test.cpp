// Start-up with only the rights serving uses: the table is created only when missing, and a table
// or a role that would fail requests later stops the start with the line that mends it.
#include "config/pgschema/pgschema.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/sql/postgres/pg_driver.h"
#include "tests/pgserver/pg_server.h"

namespace pgschema {
namespace {

// The closing part of the message about a table of the wrong shape, compared to the letter.
constexpr const char* kExpected =
    "(expected: CREATE TABLE IF NOT EXISTS users (id BIGINT GENERATED ALWAYS AS IDENTITY "
    "PRIMARY KEY, name TEXT, email TEXT UNIQUE);)";

// One server is shared by the whole suite. Before each test SetUp removes any table or view called
// users and takes from app the right to create in public, so that no test depends on what ran
// before it.
class PgSchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = new pg_test::PgServer();
    // Without a server nothing is prepared here, and SetUp skips each test with the server's
    // reason.
    if (pg_->Available()) {
      pg_->Query("CREATE ROLE app LOGIN");
      platform::sql::postgres::Register();
    }
  }
  static void TearDownTestSuite() { delete pg_; }
  void SetUp() override {
    if (!pg_->Available()) GTEST_SKIP() << pg_->Reason();
    // One of the two fails on the other kind.
    pg_->Query("DROP VIEW IF EXISTS users");
    // Both drops use Query rather than Run, because Run would turn the expected error into a test
    // failure.
    pg_->Query("DROP TABLE IF EXISTS users");
    Run("REVOKE CREATE ON SCHEMA public FROM app");
  }

  static void Run(const std::string& sql) {
    // Query reports a failed statement as a first row that starts with "ERROR". The assertion
    // below leaves only this function, so the calling test goes on after a failure.
    const auto rows = pg_->Query(sql);
    ASSERT_TRUE(rows.empty() || !rows[0].starts_with("ERROR")) << rows[0];
  }
  // Prepare as the role `role`, on a handle of its own.
  static std::string PrepareAs(const std::string& role) {
    auto db = platform::sql::Open("postgres", pg_->Url() + " user=" + role);
    EXPECT_TRUE(db.has_value());
    if (!db) return "no handle";
    // Open hands back a raw pointer; this deletes the handle once Prepare has returned. An empty
    // result from Prepare means that the start may go on, and other text is the line it stops
    // with.
    const std::unique_ptr<platform::sql::Database> owned(*db);
    return Prepare(*owned);
  }
  // Runs a shipped SQL file with psql as the cluster's superuser.
  static int Psql(const std::string& file, const std::string& vars = "") {
    // -X keeps a local psqlrc from changing the outcome, and `vars` carries -v settings for the
    // file to use. The result is the status from std::system, 0 for success.
    const std::string command = "psql -X -q -h " + pg_->SocketDir() + " -U postgres -d postgres " +
                                vars + " -f " USERS_SOURCE_DIR "/packaging/sql/" + file +
                                " >/dev/null";
    return std::system(command.c_str());
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite.
  static pg_test::PgServer* pg_;
};

pg_test::PgServer* PgSchemaTest::pg_ = nullptr;

// Each case prepares the users table through the server's own connection, then starts as app and
// compares the whole line. A reworded message in the program has to be changed here as well.
TEST_F(PgSchemaTest, TablesThatWouldFailRequestsStopTheStartWithWhatDiffers) {
  const struct {
    const char* name;
    std::string setup;
    std::string line;
  } cases[] = {
      {"missing, and no right to create",
       "",
       "table users is missing and role app may not create it in schema public; as postgres, "
       "who may, run: psql -d postgres -f /usr/share/users-server-pg/schema.sql, then: psql -d "
       "postgres -v app=app -f /usr/share/users-server-pg/grants.sql"},
      {"rights missing",
       "CREATE TABLE users (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name TEXT, "
       "email TEXT UNIQUE); GRANT SELECT, INSERT ON users TO app",
       "role app lacks UPDATE, DELETE on table public.users; as its owner postgres, run: GRANT "
       "SELECT, INSERT, UPDATE, DELETE ON public.users TO app;"},
      {"ids from a sequence the role may not use",
       "CREATE TABLE users (id BIGSERIAL PRIMARY KEY, name TEXT, email TEXT UNIQUE); "
       "GRANT SELECT, INSERT, UPDATE, DELETE ON users TO app",
       "role app lacks USAGE on sequence public.users_id_seq, which makes the ids; as its owner "
       "postgres, run: GRANT USAGE ON SEQUENCE public.users_id_seq TO app;"},
      {"other types, a column no create fills, e-mail not unique",
       "CREATE TABLE users (id SERIAL PRIMARY KEY, name VARCHAR(50), email TEXT, "
       "age INT NOT NULL); GRANT ALL ON users TO app",
       std::string("table public.users is not the one users-server-pg expects: column id is "
                   "integer, not bigint; column name is character varying(50), not text; column "
                   "age is NOT NULL without a default, so no create could fill it; email is not "
                   "unique on its own (no primary key or unique constraint on it alone that is "
                   "not deferrable) ") + kExpected},
      {"no column, ids not made, keys deferrable or shared",
       "CREATE TABLE users (id BIGINT, email TEXT, UNIQUE (id) DEFERRABLE, UNIQUE (email, id)); "
       "GRANT ALL ON users TO app",
       std::string("table public.users is not the one users-server-pg expects: no column name; "
                   "column id has no identity or default: the table must make the ids; id is "
                   "not unique on its own (no primary key or unique constraint on it alone that "
                   "is not deferrable); email is not unique on its own (no primary key or unique "
                   "constraint on it alone that is not deferrable) ") + kExpected},
      {"a view",
       "CREATE VIEW users AS SELECT 1::BIGINT AS id, ''::TEXT AS name, ''::TEXT AS email; "
       "GRANT ALL ON users TO app",
       "public.users is a view, not a table; users-server-pg expects: CREATE TABLE IF NOT EXISTS "
       "users (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name TEXT, email TEXT "
       "UNIQUE);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand because gtest runs it once per test, not per case; the table or view of the
    // previous case would otherwise still be there.
    SetUp();
    // An empty setup leaves no table, and as SetUp has revoked CREATE, app can neither find one
    // nor make it.
    if (!c.setup.empty()) Run(c.setup);
    EXPECT_EQ(PrepareAs("app"), c.line);
  }
}

TEST_F(PgSchemaTest, ARoleWithOnlyTheShippedRightsStartsOnTheShippedTableWithoutDdl) {
  // The same order as in the message about a missing table: first the schema, then the grants with
  // the role's name.
  ASSERT_EQ(Psql("schema.sql"), 0);
  ASSERT_EQ(Psql("grants.sql", "-v app=app"), 0);
  // SetUp has revoked CREATE, so an empty result shows that a start on an existing table does not
  // need it.
  EXPECT_EQ(PrepareAs("app"), "");
  // Extra columns the inserts need not fill, and a serial's sequence the role may use, are fine.
  Run("ALTER TABLE users ADD COLUMN created TIMESTAMPTZ NOT NULL DEFAULT now(), ADD COLUMN note TEXT");
  EXPECT_EQ(PrepareAs("app"), "");
  // The sequence behind BIGSERIAL has rights of its own, unlike that of an identity column, so app
  // needs USAGE on it besides the rights on the table.
  Run("DROP TABLE users; CREATE TABLE users (id BIGSERIAL PRIMARY KEY, name TEXT, "
      "email TEXT UNIQUE); GRANT SELECT, INSERT, UPDATE, DELETE ON users TO app; "
      "GRANT USAGE ON SEQUENCE users_id_seq TO app");
  EXPECT_EQ(PrepareAs("app"), "");
}

TEST_F(PgSchemaTest, AMissingTableIsMadeByARoleThatMayCreateIt) {
  // The next SetUp takes this right away again.
  Run("GRANT CREATE ON SCHEMA public TO app");
  EXPECT_EQ(PrepareAs("app"), "");
  // The owner tells who created the table: app shows that Prepare did so over its own connection.
  EXPECT_EQ(pg_->Query("SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 'users'"),
            std::vector<std::string>{"app"});
  // Made once: found the second time.
  EXPECT_EQ(PrepareAs("app"), "");
}

TEST_F(PgSchemaTest, TheShippedFilesHoldTheTableTheProgramMakes) {
  std::ifstream in(USERS_SOURCE_DIR "/packaging/sql/schema.sql");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Ties the shipped file to the program: the text of kCreateTable must occur in it unchanged,
  // whatever surrounds it.
  EXPECT_NE(text.find(kCreateTable), std::string::npos) << text;
  // Without the role's name grants.sql grants nothing.
  EXPECT_EQ(Psql("grants.sql"), 0);
  EXPECT_EQ(pg_->Query("SELECT count(*) FROM information_schema.role_table_grants WHERE grantee = 'app'"),
            std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace pgschema
