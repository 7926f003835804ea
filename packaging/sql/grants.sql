-- The rights users-server-pg uses, and no more, for the role it logs in as: reading and writing
-- the rows of users. The identity that makes the ids needs no right of its own, and the role
-- needs no right to create. Run it as the table's owner, naming the role:
--   psql -d DATABASE -v app=ROLE -f /usr/share/users-server-pg/grants.sql
-- The role itself, with a password set without showing it (\password):
--   CREATE ROLE users_app LOGIN;  then  \password users_app
\set ON_ERROR_STOP on
\if :{?app}
\else
  \echo 'grants.sql: name the role: psql -d DATABASE -v app=ROLE -f grants.sql'
  \quit
\endif
GRANT SELECT, INSERT, UPDATE, DELETE ON users TO :"app";
