// users-server-pg logging in as a role that may only read and write the rows of its table.
#include <gtest/gtest.h>

#include <string>

#include "config/pgschema/pgschema.h"
#include "pg_copy.h"
#include "tests/pgserver/pg_server.h"

namespace e2e {
namespace {

TEST(PgLeastPrivilege, ARoleWithoutDdlRightsIsToldOnceWhatToRunThenServesEverything) {
  pg_test::PgServer pg;
  if (!pg.Available()) GTEST_SKIP() << pg.Reason();
  pg.Query("CREATE ROLE app LOGIN");
  const std::string url = pg.Url() + " user=app";

  auto refused = StartPgCopy(url);
  EXPECT_EQ(refused->port, -1);
  EXPECT_EQ(refused->process.WaitExit(), 1);
  EXPECT_EQ(refused->process.Stdout(), "");
  // One line, after the time stamp: the driver logs nothing of its own here.
  const std::string err = refused->process.Stderr();
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_NE(err.find(" table users is missing and role app may not create it in schema public; "),
            std::string::npos)
      << err;

  EXPECT_EQ(pg.Query(std::string(pgschema::kCreateTable) + " GRANT " +
                     std::string(pgschema::kRights) + " ON users TO app"),
            std::vector<std::string>{});
  auto copy = StartPgCopy(url);
  ASSERT_GT(copy->port, 0) << copy->process.Stderr();
  const long long id = IdOf(DoOn(copy->port, "POST", "/users", CreateBody(1, 1)));
  ASSERT_GT(id, 0) << copy->process.Stderr();
  const std::string target = "/users/?id=" + std::to_string(id);
  EXPECT_EQ(DoOn(copy->port, "GET", target).status, 200);
  EXPECT_EQ(DoOn(copy->port, "PUT", target, R"({"name":"b","email":"b@x"})").status, 200);
  EXPECT_EQ(DoOn(copy->port, "GET", "/users").status, 200);
  EXPECT_EQ(DoOn(copy->port, "DELETE", target).status, 200);
  EXPECT_EQ(DoOn(copy->port, "GET", target).status, 404);
  EXPECT_EQ(copy->process.Stderr(), "");
}

}  // namespace
}  // namespace e2e
