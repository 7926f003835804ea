#!/bin/sh
# install_layout.sh BUILD_DIR: `cmake --install` puts both servers, their units and docs in place,
# and the links of each installed README (to the guides in docs/ beside it) resolve there.
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cmake --install "$build" --prefix "$dir/usr" >/dev/null
status=0
for f in bin/users-server lib/systemd/system/users-server.service \
         share/doc/users-server/README.md share/doc/users-server/openapi.yaml \
         share/doc/users-server/copyright share/doc/users-server/changelog.gz \
         share/doc/users-server/nginx-users-server.conf \
         share/doc/users-server/docs/running-as-a-service.md \
         share/doc/users-server/docs/users-server-pg.md \
         share/man/man8/users-server.8.gz \
         bin/users-server-pg lib/systemd/system/users-server-pg.service \
         share/doc/users-server-pg/README.md share/doc/users-server-pg/openapi.yaml \
         share/doc/users-server-pg/copyright share/doc/users-server-pg/changelog.gz \
         share/doc/users-server-pg/haproxy-users-server-pg.cfg \
         share/doc/users-server-pg/users-server-pg.environment \
         share/doc/users-server-pg/docs/users-server-pg.md \
         share/doc/users-server-pg/docs/many-copies.md \
         share/doc/users-server-pg/docs/failover.md \
         share/doc/users-server-pg/docs/secure-deployment.md \
         share/users-server-pg/schema.sql share/users-server-pg/grants.sql \
         share/users-server-pg/users-server-pg-alerts.yml \
         share/man/man8/users-server-pg.8.gz; do
  if [ -f "$dir/usr/$f" ]; then echo "installed: $f"; else echo "MISSING: $f"; status=1; fi
done
for b in users-server users-server-pg; do
  [ -x "$dir/usr/bin/$b" ] || { echo "bin/$b is not executable"; status=1; }
  # Every guide of the source tree goes with each README.
  for guide in "$here"/../../docs/*.md; do
    [ -f "$dir/usr/share/doc/$b/docs/${guide##*/}" ] ||
      { echo "MISSING: share/doc/$b/docs/${guide##*/}"; status=1; }
  done
  python3 "$here/doc_links.py" "$dir/usr/share/doc/$b/README.md" || status=1
done
# A plain install leaves /etc alone: the environment file goes there from the package only.
[ ! -e "$dir/etc" ] || { echo "installed into etc/"; status=1; }
extra=$(cd "$dir/usr" && find . -type f | sort | grep -v -e '^./bin/users-server$' -e '^./bin/users-server-pg$' \
        -e '^./lib/systemd/' -e '^./share/doc/users-server/' -e '^./share/doc/users-server-pg/' \
        -e '^./share/man/man8/' -e '^./share/users-server-pg/' || true)
[ -z "$extra" ] || { echo "unexpected files:"; echo "$extra"; status=1; }
exit $status
