#!/bin/sh
# alert_rules.sh SOURCE_DIR: the shipped alerting rules (packaging/users-server-pg-alerts.yml) pass
# promtool's checks and their unit tests (alert_rules_test.yml), and every metric they name is one
# the program exposes.
set -eu
if ! command -v promtool >/dev/null 2>&1; then
  echo "SKIP: promtool is missing (Debian package prometheus; scripts/install-deps --test installs it)"
  exit 77
fi
src=$1
here=$(cd "$(dirname "$0")" && pwd)
rules=$src/packaging/users-server-pg-alerts.yml
promtool check rules "$rules"
promtool test rules "$here/alert_rules_test.yml"
# A rule on a metric that no longer exists never fires: a renamed metric must take its rules along.
status=0
for name in $(grep -o '\(users\|process\)_[a-z_]*[a-z]' "$rules" | sed 's/_bucket$//' | sort -u); do
  if grep -rqF "\"$name\"" "$src/internal" "$src/platform"; then
    echo "exposed: $name"
  else
    echo "not exposed by the program: $name"; status=1
  fi
done
exit $status
