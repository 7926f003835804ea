#!/bin/sh
# unit.sh verify|security|filter BUILD_DIR UNIT [E2E_TEST]: checks the installed systemd unit UNIT
# (users-server or users-server-pg) offline.
#   verify:   systemd-analyze verify, with ExecStart pointing at the installed binary
#   security: systemd-analyze security --offline=yes, overall exposure at most 2.0
#   filter:   the end-to-end session against the installed binary under the unit's system-call
#             filter (no systemd runs here, so the filter is loaded by syscall_filter.py)
set -eu
mode=$1 build=$2 name=$3
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is missing (Debian package systemd; scripts/install-deps installs it)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
DESTDIR=$dir cmake --install "$build" --prefix /usr >/dev/null
unit=$dir/usr/lib/systemd/system/$name.service
mkdir "$dir/check"
# The unit names /usr/bin/$name; verify checks that it exists, so point it at the copy.
sed "s#^ExecStart=/usr/bin/$name\$#ExecStart=$dir/usr/bin/$name#" "$unit" \
  > "$dir/check/$name.service"
grep -q "^ExecStart=$dir/usr/bin/$name\$" "$dir/check/$name.service" ||
  { echo "unit has no ExecStart=/usr/bin/$name"; exit 1; }
case $mode in
verify)
  # The manual page is checked by install_layout; man(1) would only look at the system's pages.
  out=$(systemd-analyze verify --man=no "$dir/check/$name.service" 2>&1) || { echo "$out"; exit 1; }
  [ -z "$out" ] || { echo "$out"; echo "verify printed warnings"; exit 1; }
  echo "systemd-analyze verify: no findings"
  ;;
security)
  out=$(systemd-analyze security --offline=yes --no-pager "$dir/check/$name.service" 2>&1) || true
  echo "$out" | grep '✗' || true
  score=$(echo "$out" | sed -n "s/.*Overall exposure level for $name.service: \([0-9.]*\).*/\1/p")
  [ -n "$score" ] || { echo "$out"; echo "no exposure level in the output"; exit 1; }
  echo "overall exposure: $score (limit 2.0)"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'
  ;;
filter)
  if ! /usr/bin/python3 -c 'import seccomp' 2>/dev/null; then
    echo "SKIP: libseccomp's Python binding is missing (Debian package python3-seccomp; scripts/install-deps installs it)"
    exit 77
  fi
  /usr/bin/python3 "$here/syscall_filter.py" "$unit" --save "$dir/allowed"
  filter="/usr/bin/python3 $here/syscall_filter.py $dir/allowed"
  $filter --check-denied
  # The harness runs one program without arguments and kills it by its process id: a script
  # that execs the filter, which execs the server, keeps that id.
  printf '#!/bin/sh\nexec %s %s\n' "$filter" "$dir/usr/bin/$name" > "$dir/filtered-server"
  chmod +x "$dir/filtered-server"
  echo "end-to-end session under the filter of the unit"
  if [ "$name" = users-server-pg ]; then
    USERS_E2E_PG_BINARY=$dir/filtered-server "$4" --gtest_filter='Pg*'
  else
    USERS_E2E_BINARY=$dir/filtered-server "$4"
  fi
  ;;
*) echo "unknown mode $mode"; exit 2 ;;
esac
