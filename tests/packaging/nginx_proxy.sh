#!/bin/sh
# nginx_proxy.sh SERVER SNIPPET: the nginx snippet of docs/running-as-a-service.md, in front of a
# running server.
# Uses ports 80 and 8081: run it in a private network namespace.
set -eu
server=$(realpath "$1") snippet=$(realpath "$2")
command -v nginx >/dev/null 2>&1 || PATH=$PATH:/usr/sbin
if ! command -v nginx >/dev/null 2>&1; then
  echo "SKIP: nginx is missing (Debian package nginx: scripts/install-deps --test installs it)"
  exit 77
fi
if [ "${USERS_PRIVATE_NET:-}" != 1 ]; then
  echo "SKIP: needs a network namespace of its own (root and unshare): it binds ports 80 and 8081"
  exit 77
fi
dir=$(mktemp -d)
pids=""
trap 'for p in $pids; do kill $p 2>/dev/null || true; done; rm -rf "$dir"' EXIT
mkdir "$dir/db"
(cd "$dir/db" && exec "$server" > "$dir/server.out" 2>&1) &
pids="$pids $!"
cat > "$dir/nginx.conf" <<CONF
daemon off;
pid $dir/nginx.pid;
error_log stderr;
events {}
http {
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    include $snippet;
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf" -e stderr 2> "$dir/nginx.err" &
pids="$pids $!"
for _ in $(seq 100); do
  curl -s -o /dev/null localhost:80/ 2>/dev/null && curl -s -o /dev/null localhost:8081/ 2>/dev/null && break
  sleep 0.1
done
status=0
expect() {  # expect WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAILED: $1: expected [$2], got [$3]"; status=1; fi
}
expect "create through nginx" '{"id":1,"name":"Ann","email":"ann@example.com"}' \
  "$(curl -s -X POST localhost:80/users -H 'Content-Type: application/json' -d '{"name":"Ann","email":"ann@example.com"}')"
expect "list through nginx" '[{"id":1,"name":"Ann","email":"ann@example.com"}]' "$(curl -s localhost:80/users)"
expect "fetch through nginx" '{"id":1,"name":"Ann","email":"ann@example.com"}' "$(curl -s 'localhost:80/users/?id=1')"
expect "update through nginx" '{"id":1,"name":"Ann B","email":"ann@example.com"}' \
  "$(curl -s -X PUT 'localhost:80/users/?id=1' -d '{"name":"Ann B","email":"ann@example.com"}')"
expect "error reply through nginx" "404 User not found" \
  "$(curl -s -w '%{http_code} ' -o "$dir/reply" 'localhost:80/users/?id=9')$(cat "$dir/reply")"
expect "redirect through nginx" "301 /users?id=1" \
  "$(curl -s -o /dev/null -D - --path-as-is 'localhost:80/users/../users?id=1' | tr -d '\r' |
     sed -n -e 's/^HTTP[^ ]* \([0-9]*\).*/\1/p' -e 's/^Location: //p' | paste -sd ' ')"
expect "delete through nginx" '{"message":"User deleted successfully"}' "$(curl -s -X DELETE 'localhost:80/users/?id=1')"
expect "request log of the server" "Started DELETE /users/" "$(grep -o 'Started DELETE /users/' "$dir/server.out")"
[ $status -eq 0 ] || { echo "--- nginx:"; cat "$dir/nginx.err"; echo "--- server:"; cat "$dir/server.out"; }
exit $status
