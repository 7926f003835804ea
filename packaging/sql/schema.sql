-- The table users-server-pg serves. Run it as a role that may create in the schema, the
-- database's owner say, before users-server-pg first starts with a role that may not:
--   psql -d DATABASE -f /usr/share/users-server-pg/schema.sql
-- Then give that role its rights with grants.sql. (A role that may create makes the table itself
-- at start.) The ids come from the identity only; the e-mail is unique.
CREATE TABLE IF NOT EXISTS users (
	id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
	name TEXT,
	email TEXT UNIQUE
);
