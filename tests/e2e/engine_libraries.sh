#!/bin/sh
# engine_libraries.sh USERS_SERVER USERS_SERVER_PG: each program loads the client library of its
# own database engine and not the other's (a driver's library linked in by a shared folder would
# show here first).
set -eu
command -v ldd >/dev/null || { echo "skipped: no ldd"; exit 77; }
status=0
check() {
  libs=$(ldd "$1")
  echo "$libs" | grep -q "$2" || { echo "$1 does not load $2"; status=1; }
  if echo "$libs" | grep -q "$3"; then echo "$1 loads $3"; status=1; fi
}
check "$1" libsqlite3 libpq
check "$2" libpq libsqlite3
[ $status -ne 0 ] || echo "each program loads its own engine's library only"
exit $status
