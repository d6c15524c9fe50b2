#!/usr/bin/env bash
# Two note servers behind the shipped nginx site (round robin) on one Redis: requests reach both,
# and of many concurrent opens of one note, spread over both servers, exactly one gets it.
#   instances_test.sh <source dir> <hushlet-noteserver>
set -euo pipefail
NOTESERVER=$2
. "$(dirname "$0")/deploy_lib.sh" "$1"

start_redis store
for name in one two; do
  start_noteserver $name --redis "127.0.0.1:$store_port" --trusted-proxy 127.0.0.1 --rate-limit 60
done
start_nginx "$one_port" "$two_port"

# opens_of <id> <n> <source address>: n opens of one note at once; prints their statuses, one a line.
opens_of() {
  local args=() i
  for ((i = 0; i < $2; i++)); do args+=(-o /dev/null "$https/api/notes/$1/open"); done
  https_curl --interface "$3" --parallel --parallel-immediate --parallel-max "$2" -X POST -w '%{http_code}\n' "${args[@]}"
}

# Of 12 concurrent opens (six on each server), one wins; the rest find the note gone.
for n in 1 2 3 4 5; do
  read -r status id < <(create_note race$n --interface 127.0.1.$n)
  [ "$status" = 201 ] || fail "create $n answered $status"
  statuses=$(opens_of "$id" 12 127.0.1.$n | sort | uniq -c | awk '{print $2 "x" $1}' | xargs)
  [ "$statuses" = "200x1 404x11" ] || fail "12 concurrent opens of note $n answered: $statuses"
done
for name in one two; do
  opens=$(grep -c 'POST /api/notes/{id}/open' "$work/$name.log" || true)
  [ "$opens" -ge 10 ] || fail "server $name took only $opens of the 60 opens: no round robin"
done

echo "two servers on one Redis: one winner per note"
