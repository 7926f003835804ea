#!/bin/sh
# deb.sh build|contents|lintian|e2e BUILD_DIR PACKAGE [E2E_TEST]: the Debian packages
# (PACKAGE: users-server or users-server-pg).
#   build:    cpack makes both .deb files (as `make package` does)
#   contents: control fields, files, maintainer scripts (the unit is not enabled or started)
#   lintian:  no error, no warning
#   e2e:      the end-to-end session against the binary extracted from the package
set -eu
mode=$1 build=$2 name=$3
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v $tool >/dev/null 2>&1 ||
    { echo "SKIP: $tool is missing (Debian packages dpkg, dpkg-dev; scripts/install-deps installs them)"; exit 77; }
done
deb() {
  set -- "$build"/packages/"$name"_*.deb
  [ -f "$1" ] || { echo "no package in $build/packages (deb.sh build makes it)"; exit 1; }
  [ $# -eq 1 ] || { echo "more than one package in $build/packages: $*"; exit 1; }
  echo "$1"
}
case $mode in
build)
  rm -f "$build"/packages/users-server_*.deb "$build"/packages/users-server-pg_*.deb
  (cd "$build" && cpack --config CPackConfig.cmake >/dev/null)
  for name in users-server users-server-pg; do echo "built $(deb)"; done
  ;;
contents)
  pkg=$(deb)
  status=0
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  field() { dpkg-deb -f "$pkg" "$1"; }
  [ "$(field Package)" = "$name" ] || { echo "Package: $(field Package)"; status=1; }
  [ "$(field Version)" = "$version" ] || { echo "Version $(field Version), project $version"; status=1; }
  depends=$(field Depends)
  echo "Depends: $depends"
  if [ "$name" = users-server ]; then
    libs="libc6 libsqlite3-0 libstdc++6"
    extra=""
    # What only the PostgreSQL program needs stays out of this package.
    for lib in libpq5 libprometheus-cpp; do
      ! echo "$depends" | grep -q "$lib" || { echo "Depends has $lib"; status=1; }
    done
  else
    libs="libc6 libpq5 libprometheus-cpp-core1.0 libstdc++6"
    # SQLite is users-server's alone.
    ! echo "$depends" | grep -q libsqlite3 || { echo "Depends has libsqlite3"; status=1; }
    extra="./etc/users-server-pg/environment ./usr/share/doc/$name/haproxy-users-server-pg.cfg
           ./usr/share/users-server-pg/schema.sql ./usr/share/users-server-pg/grants.sql
           ./usr/share/users-server-pg/users-server-pg-alerts.yml"
  fi
  for lib in $libs; do
    echo "$depends" | grep -q "$lib" || { echo "Depends lacks $lib"; status=1; }
  done
  files=$(dpkg-deb -c "$pkg" | awk '{print $6}')
  for f in ./usr/bin/$name ./usr/lib/systemd/system/$name.service \
           ./usr/share/doc/$name/openapi.yaml ./usr/share/doc/$name/README.md \
           ./usr/share/doc/$name/copyright ./usr/share/man/man8/$name.8.gz $extra; do
    echo "$files" | grep -qx "$f" || { echo "package lacks $f"; status=1; }
  done
  other=users-server-pg
  [ "$name" = users-server ] || other=users-server
  # The guides beside the README cover both programs, users-server-pg.md among them.
  if echo "$files" | grep -v "^./usr/share/doc/$name/docs/" |
     grep -q -e "/$other\$" -e "/$other\." -e "/$other/"; then
    echo "package holds files of $other"; status=1
  fi
  # The README's links (to the guides in docs/ beside it) resolve in the package as installed.
  root=$(mktemp -d)
  dpkg-deb -x "$pkg" "$root"
  python3 "$(dirname "$0")/doc_links.py" "$root/usr/share/doc/$name/README.md" || status=1
  rm -rf "$root"
  if echo "$files" | grep -q -e '^./etc/systemd/' -e '\.wants/'; then
    echo "package enables the unit:"; echo "$files" | grep -e '^./etc/systemd/' -e '\.wants/'; status=1
  fi
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  dpkg-deb -e "$pkg" "$dir"
  for script in preinst postinst prerm postrm; do
    [ -f "$dir/$script" ] || continue
    bad=$(grep -n -e 'systemctl' -e 'deb-systemd' -e 'invoke-rc.d' "$dir/$script" |
          grep -v 'systemctl --system daemon-reload' || true)
    [ -z "$bad" ] || { echo "$script does more than daemon-reload:"; echo "$bad"; status=1; }
  done
  if [ "$name" = users-server-pg ]; then
    # The environment file is a conffile, made root's only when the package is configured.
    grep -qx /etc/users-server-pg/environment "$dir/conffiles" ||
      { echo "conffiles lacks /etc/users-server-pg/environment"; status=1; }
    grep -q 'chmod 0600 /etc/users-server-pg/environment' "$dir/postinst" ||
      { echo "postinst does not make the environment file root's only"; status=1; }
    root=$(mktemp -d)
    dpkg-deb -x "$pkg" "$root"
    if grep -q '^USERS_DATABASE_URL=' "$root/etc/users-server-pg/environment"; then
      echo "the shipped environment file sets a database URL"; status=1
    fi
    # The password comes from a file handed over as a credential, never from the environment.
    if grep -Eq '^#?USERS_DATABASE_URL=[a-z]+://[^@/]*:[^@/]*@' "$root/etc/users-server-pg/environment"; then
      echo "the shipped environment file shows a password in the URL"; status=1
    fi
    grep -q '^LoadCredential=pgpass:/etc/users-server-pg/pgpass$' \
         "$root/usr/lib/systemd/system/users-server-pg.service" ||
      { echo "the unit does not load the password file as a credential"; status=1; }
    grep -q 'install -m 0600 -o root -g root /dev/null /etc/users-server-pg/pgpass' "$dir/postinst" ||
      { echo "postinst does not make an empty password file, root's only"; status=1; }
    # The admin listener has no access control: loopback only, where the file names one.
    if grep -E '^#?USERS_ADMIN_ADDR=' "$root/etc/users-server-pg/environment" |
       grep -vq '=127\.0\.0\.1:'; then
      echo "the shipped environment file puts the admin listener beyond loopback"; status=1
    fi
    rm -rf "$root"
  fi
  exit $status
  ;;
lintian)
  command -v lintian >/dev/null 2>&1 ||
    { echo "SKIP: lintian is missing (Debian package lintian; scripts/install-deps installs it)"; exit 77; }
  pkg=$(deb)
  out=$(lintian --allow-root "$pkg" 2>&1) || true
  echo "${out:-lintian: no findings}"
  if echo "$out" | grep -q -e '^E: ' -e '^W: '; then echo "lintian reports errors or warnings"; exit 1; fi
  ;;
e2e)
  pkg=$(deb)
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  dpkg-deb -x "$pkg" "$dir"
  echo "end-to-end session against $dir/usr/bin/$name"
  if [ "$name" = users-server-pg ]; then
    USERS_E2E_PG_BINARY=$dir/usr/bin/$name "$4" --gtest_filter='Pg*'
  else
    USERS_E2E_BINARY=$dir/usr/bin/$name "$4"
  fi
  ;;
*) echo "unknown mode $mode"; exit 2 ;;
esac
