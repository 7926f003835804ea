#include "config/pgschema/pgschema.h"

#include <cstdint>
#include <expected>
#include <vector>

namespace pgschema {
namespace {

using platform::sql::Database;
using platform::sql::Result;

// Who the connection is and where "users" resolves. Names are quoted as identifiers, so that the
// SQL in a message runs as it stands.
struct Standing {
  std::string role;
  std::string database;
  std::string schema;   // where CREATE TABLE would put it; "" when no schema on the path exists
  std::string creator;  // a role that may create there: the schema's owner
  std::int64_t mayCreate = 0;
  std::string table;    // schema-qualified; "" when missing
  std::string kind;     // pg_class.relkind
  std::string owner;
};

// A schema owned by pg_database_owner belongs to whoever owns the database.
constexpr std::string_view kStandingQuery =
    "SELECT quote_ident(current_user), quote_ident(current_database()), "
    "coalesce(quote_ident(current_schema()), ''), "
    "coalesce((SELECT quote_ident(CASE WHEN pg_get_userbyid(s.nspowner) = 'pg_database_owner' "
    "THEN (SELECT pg_get_userbyid(d.datdba) FROM pg_database AS d "
    "WHERE d.datname = current_database()) ELSE pg_get_userbyid(s.nspowner) END) "
    "FROM pg_namespace AS s WHERE s.nspname = current_schema()), ''), "
    "coalesce(has_schema_privilege(current_schema(), 'CREATE'), false)::int, "
    "coalesce(quote_ident(n.nspname) || '.' || quote_ident(c.relname), ''), "
    "coalesce(c.relkind::text, ''), coalesce(quote_ident(pg_get_userbyid(c.relowner)), '') "
    "FROM (SELECT to_regclass('users') AS oid) AS r "
    "LEFT JOIN pg_class AS c ON c.oid = r.oid "
    "LEFT JOIN pg_namespace AS n ON n.oid = c.relnamespace";

constexpr std::string_view kColumnsQuery =
    "SELECT a.attname::text, format_type(a.atttypid, a.atttypmod), a.attnotnull::int, "
    "a.attidentity::text, a.atthasdef::int "
    "FROM pg_attribute AS a WHERE a.attrelid = to_regclass('users') AND a.attnum > 0 "
    "AND NOT a.attisdropped ORDER BY a.attnum";

// Columns unique on their own in a way an insert's ON CONFLICT can stand on.
constexpr std::string_view kUniqueQuery =
    "SELECT a.attname::text FROM pg_index AS i "
    "JOIN pg_attribute AS a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0] "
    "WHERE i.indrelid = to_regclass('users') AND i.indisunique AND i.indimmediate "
    "AND i.indisvalid AND i.indnkeyatts = 1 AND i.indpred IS NULL AND i.indexprs IS NULL";

constexpr std::string_view kMissingRightsQuery =
    "SELECT p FROM unnest(ARRAY['SELECT', 'INSERT', 'UPDATE', 'DELETE']) AS p "
    "WHERE NOT has_table_privilege(to_regclass('users'), p)";

// A default that draws on a sequence needs USAGE on it (an identity does not).
constexpr std::string_view kSequenceQuery =
    "SELECT coalesce(s, ''), coalesce(has_sequence_privilege(s, 'USAGE') OR "
    "(SELECT a.attidentity <> '' FROM pg_attribute AS a "
    "WHERE a.attrelid = to_regclass('users') AND a.attname = 'id'), true)::int "
    "FROM pg_get_serial_sequence(to_regclass('users')::text, 'id') AS s";

// Several copies starting on an empty database: the first makes the table, the others wait on the
// lock (held to the end of the one transaction these statements run in) instead of failing on the
// half-made table.
constexpr std::string_view kLock = "SELECT pg_advisory_xact_lock(8081001);\n";

struct Column {
  std::string name;
  std::string type;
  std::int64_t notNull = 0;
  std::string identity;
  std::int64_t hasDefault = 0;
};

struct Expected {
  std::string_view name;
  std::string_view type;
};
constexpr Expected kColumns[] = {{"id", "bigint"}, {"name", "text"}, {"email", "text"}};

// kCreateTable on one line, for messages.
std::string CreateTableLine() {
  std::string out;
  for (const char c : kCreateTable) {
    if (c == '\n') continue;
    if (c == '\t') {
      if (out.back() != '(') out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.append(separator);
    out.append(p);
  }
  return out;
}

std::string KindName(std::string_view relkind) {
  if (relkind == "v") return "a view";
  if (relkind == "m") return "a materialized view";
  if (relkind == "f") return "a foreign table";
  return "a relation of kind " + std::string(relkind);
}

std::string SqlFile(std::string_view name) {
  std::string out(kSqlDir);
  out.push_back('/');
  out.append(name);
  return out;
}

std::string Missing(const Standing& s) {
  std::string line = "table users is missing and role " + s.role + " may not create it";
  if (s.schema.empty()) {
    line += " (no schema on its search_path exists)";
  } else {
    line += " in schema " + s.schema;
  }
  line += "; as ";
  line += s.creator.empty() ? std::string("the database's owner") : s.creator;
  line += ", who may, run: psql -d " + s.database + " -f " + SqlFile("schema.sql") + ", then: psql -d " +
          s.database + " -v app=" + s.role + " -f " + SqlFile("grants.sql");
  return line;
}

// Every row of `sql`, each read by `scan`; or the failure's text.
template <class Item, class Scan>
std::expected<std::vector<Item>, std::string> ReadAll(Database& db, std::string_view sql,
                                                     Scan scan) {
  auto rows = db.Query(sql);
  if (!rows) return std::unexpected(rows.error().Text());
  std::vector<Item> out;
  while (rows->Next()) {
    Item item;
    if (auto read = scan(*rows, item); !read) return std::unexpected(read.error().Text());
    out.push_back(std::move(item));
  }
  if (const auto err = rows->Err()) return std::unexpected(err->Text());
  return out;
}

std::expected<std::vector<std::string>, std::string> Names(Database& db, std::string_view sql) {
  return ReadAll<std::string>(db, sql, [](platform::sql::Rows& r, std::string& name) {
    return r.Scan(name);
  });
}

// What differs from the table the queries rely on; empty when nothing does.
std::expected<std::vector<std::string>, std::string> Differences(Database& db) {
  const auto columns = ReadAll<Column>(db, kColumnsQuery, [](platform::sql::Rows& r, Column& c) {
    return r.Scan(c.name, c.type, c.notNull, c.identity, c.hasDefault);
  });
  if (!columns) return std::unexpected(columns.error());
  const auto unique = Names(db, kUniqueQuery);
  if (!unique) return std::unexpected(unique.error());

  const auto find = [&columns](std::string_view name) -> const Column* {
    for (const Column& c : *columns) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };
  std::vector<std::string> out;
  for (const Expected& e : kColumns) {
    const Column* c = find(e.name);
    if (c == nullptr) {
      out.push_back("no column " + std::string(e.name));
    } else if (c->type != e.type) {
      out.push_back("column " + c->name + " is " + c->type + ", not " + std::string(e.type));
    }
  }
  if (const Column* id = find("id"); id != nullptr && id->identity.empty() && id->hasDefault == 0) {
    out.push_back("column id has no identity or default: the table must make the ids");
  }
  for (const Column& c : *columns) {
    const bool ours = c.name == "id" || c.name == "name" || c.name == "email";
    if (!ours && c.notNull != 0 && c.hasDefault == 0 && c.identity.empty()) {
      out.push_back("column " + c.name + " is NOT NULL without a default, so no create could fill it");
    }
  }
  for (const std::string_view key : {"id", "email"}) {
    bool found = false;
    for (const std::string& u : *unique) found = found || u == key;
    if (!found && find(key) != nullptr) {
      out.push_back(std::string(key) + " is not unique on its own (no primary key or unique "
                    "constraint on it alone that is not deferrable)");
    }
  }
  return out;
}

// "" when the role holds every right it uses, else the line that says which it lacks.
std::expected<std::string, std::string> Rights(Database& db, const Standing& s) {
  const auto missing = Names(db, kMissingRightsQuery);
  if (!missing) return std::unexpected(missing.error());
  std::string sequence;
  std::int64_t usable = 1;
  if (auto read = db.QueryRow(kSequenceQuery).Scan(sequence, usable); !read) {
    return std::unexpected(read.error().Text());
  }
  if (missing->empty() && usable != 0) return "";

  std::string line = "role " + s.role + " lacks ";
  std::string grant;
  if (!missing->empty()) {
    line += Joined(*missing, ", ") + " on table " + s.table;
    grant = "GRANT " + std::string(kRights) + " ON " + s.table + " TO " + s.role + ";";
  }
  if (usable == 0) {
    if (!missing->empty()) line += " and ";
    line += "USAGE on sequence " + sequence + ", which makes the ids";
    if (!grant.empty()) grant += " ";
    grant += "GRANT USAGE ON SEQUENCE " + sequence + " TO " + s.role + ";";
  }
  return line + "; as its owner " + s.owner + ", run: " + grant;
}

Result<void> ReadStanding(Database& db, Standing& s) {
  return db.QueryRow(kStandingQuery)
      .Scan(s.role, s.database, s.schema, s.creator, s.mayCreate, s.table, s.kind, s.owner);
}

}  // namespace

std::string Prepare(Database& db) {
  Standing s;
  if (auto read = ReadStanding(db, s); !read) return read.error().Text();
  if (s.table.empty()) {
    if (s.mayCreate == 0) return Missing(s);
    std::string create(kLock);
    create.append(kCreateTable);
    if (auto made = db.Exec(create); !made) return made.error().Text();
    if (auto read = ReadStanding(db, s); !read) return read.error().Text();
  }
  if (s.kind != "r" && s.kind != "p") {
    return s.table + " is " + KindName(s.kind) + ", not a table; users-server-pg expects: " +
           CreateTableLine();
  }
  const auto differences = Differences(db);
  if (!differences) return differences.error();
  if (!differences->empty()) {
    return "table " + s.table + " is not the one users-server-pg expects: " +
           Joined(*differences, "; ") + " (expected: " + CreateTableLine() + ")";
  }
  const auto rights = Rights(db, s);
  return rights ? *rights : rights.error();
}

}  // namespace pgschema
