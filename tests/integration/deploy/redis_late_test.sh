#!/usr/bin/env bash
# A reboot in which Redis comes up 30 s after the note server: the server, started as its unit
# starts it (the shipped settings, on Redis), stays up, alive on /healthz and not ready on /readyz,
# and serves as soon as Redis answers. The unit restarts it however often it stops.
#   redis_late_test.sh <source dir> <hushlet-noteserver>
set -euo pipefail
NOTESERVER=$2
. "$(dirname "$0")/deploy_lib.sh" "$1"
unit=$deploy_src/packaging/noteserver/hushlet-noteserver.service
grep -qx 'Restart=always' "$unit" && grep -qx 'StartLimitIntervalSec=0' "$unit" ||
  fail "the unit can give up restarting the server"

redis_port=$(free_port)
(set -a; . "$deploy_src/packaging/noteserver/hushlet-noteserver.default"
 exec "$NOTESERVER" --port 0 --redis "127.0.0.1:$redis_port") 2>"$work/server.log" &
server=$!
pids+=($server)
await 10 grep -q listening "$work/server.log" || { cat "$work/server.log"; fail "the server did not start"; }
base=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/server.log")
status() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$base$1"; }

started=$SECONDS
while [ $((SECONDS - started)) -lt 30 ]; do
  kill -0 $server 2>/dev/null || { cat "$work/server.log"; fail "the server exited while Redis was down"; }
  [ "$(status /healthz)" = 200 ] || fail "/healthz failed while Redis was down"
  [ "$(status /readyz)" = 503 ] || fail "/readyz did not say not ready while Redis was down"
  sleep 3
done
grep -q 'not ready, retrying' "$work/server.log" || fail "the server did not say why it is not ready"

mkdir "$work/redis"
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$work/redis" --save '' --appendonly no \
  --logfile "$work/redis/log" &
pids+=($!)
ready() { [ "$(status /readyz)" = 200 ]; }
await 10 ready || { cat "$work/server.log"; fail "not ready 10 s after Redis came up"; }
id=$(curl -s --max-time 5 -H 'Content-Type: application/json' --data "$(note_body late)" "$base/api/notes" |
  grep -o '"id":"[^"]*"' | cut -d'"' -f4)
[ -n "$id" ] && [ -n "$(redis-cli -p "$redis_port" --scan | head -n1)" ] || fail "no note stored in the late Redis"
echo "alive and not ready for 30 s without Redis, serving once it came up"
