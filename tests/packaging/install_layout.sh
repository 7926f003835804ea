#!/bin/sh
# install_layout.sh BUILD_DIR: `cmake --install` puts the server, the unit and the docs in place.
set -eu
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cmake --install "$build" --prefix "$dir/usr" >/dev/null
status=0
for f in bin/users-server lib/systemd/system/users-server.service \
         share/doc/users-server/README.md share/doc/users-server/openapi.yaml \
         share/doc/users-server/copyright share/doc/users-server/changelog.gz \
         share/doc/users-server/nginx-users-server.conf \
         share/man/man8/users-server.8.gz; do
  if [ -f "$dir/usr/$f" ]; then echo "installed: $f"; else echo "MISSING: $f"; status=1; fi
done
[ -x "$dir/usr/bin/users-server" ] || { echo "bin/users-server is not executable"; status=1; }
extra=$(cd "$dir/usr" && find . -type f | sort | grep -v -e '^./bin/users-server$' -e '^./lib/systemd/' \
        -e '^./share/doc/users-server/' -e '^./share/man/man8/' || true)
[ -z "$extra" ] || { echo "unexpected files:"; echo "$extra"; status=1; }
exit $status
