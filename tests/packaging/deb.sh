#!/bin/sh
# deb.sh build|contents|lintian|e2e BUILD_DIR [E2E_TEST]: the Debian package.
#   build:    cpack makes the .deb (as `make package` does)
#   contents: control fields, files, maintainer scripts (the unit is not enabled or started)
#   lintian:  no error
#   e2e:      the end-to-end session against the binary extracted from the package
set -eu
mode=$1 build=$2
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v $tool >/dev/null 2>&1 ||
    { echo "SKIP: $tool is missing (Debian packages dpkg, dpkg-dev; scripts/install-deps installs them)"; exit 77; }
done
deb() {
  set -- "$build"/packages/users-server_*.deb
  [ -f "$1" ] || { echo "no package in $build/packages (deb.sh build makes it)"; exit 1; }
  [ $# -eq 1 ] || { echo "more than one package in $build/packages: $*"; exit 1; }
  echo "$1"
}
case $mode in
build)
  rm -f "$build"/packages/users-server_*.deb
  (cd "$build" && cpack --config CPackConfig.cmake >/dev/null)
  pkg=$(deb)
  echo "built $pkg"
  ;;
contents)
  pkg=$(deb)
  status=0
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  field() { dpkg-deb -f "$pkg" "$1"; }
  [ "$(field Package)" = users-server ] || { echo "Package: $(field Package)"; status=1; }
  [ "$(field Version)" = "$version" ] || { echo "Version $(field Version), project $version"; status=1; }
  depends=$(field Depends)
  echo "Depends: $depends"
  for lib in libc6 libsqlite3-0 libstdc++6; do
    echo "$depends" | grep -q "$lib" || { echo "Depends lacks $lib"; status=1; }
  done
  files=$(dpkg-deb -c "$pkg" | awk '{print $6}')
  for f in ./usr/bin/users-server ./usr/lib/systemd/system/users-server.service \
           ./usr/share/doc/users-server/openapi.yaml ./usr/share/doc/users-server/README.md \
           ./usr/share/doc/users-server/copyright; do
    echo "$files" | grep -qx "$f" || { echo "package lacks $f"; status=1; }
  done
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
  exit $status
  ;;
lintian)
  command -v lintian >/dev/null 2>&1 ||
    { echo "SKIP: lintian is missing (Debian package lintian; scripts/install-deps installs it)"; exit 77; }
  pkg=$(deb)
  out=$(lintian --allow-root "$pkg" 2>&1) || true
  echo "${out:-lintian: no findings}"
  if echo "$out" | grep -q '^E: '; then echo "lintian reports errors"; exit 1; fi
  ;;
e2e)
  pkg=$(deb)
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  dpkg-deb -x "$pkg" "$dir"
  echo "end-to-end session against $dir/usr/bin/users-server"
  USERS_E2E_BINARY=$dir/usr/bin/users-server "$3"
  ;;
*) echo "unknown mode $mode"; exit 2 ;;
esac
