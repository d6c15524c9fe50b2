#!/usr/bin/env bash
# Two note servers behind the shipped nginx site (round robin) on one Redis: requests reach both,
# of many concurrent opens of one note, spread over both servers, exactly one gets it, one client
# is counted once by the rate limit wherever its requests land, and a receipt wait held by one
# server wakes when the note is opened on the other.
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

# One client, 90 creates at once: the limit (60 a minute, bursts of 60) holds across both servers.
# Counted per server it would let all 90 through.
start=$SECONDS
accepted=$(for i in $(seq 90); do echo "url = \"$https/api/notes\""; echo "output = /dev/null"; done |
  https_curl --interface 127.0.0.2 --parallel --parallel-max 10 -H 'Content-Type: application/json' \
    --data "$(note_body limit)" -w '%{http_code}\n' -K - | grep -c '^201$' || true)
allowed=$((60 + SECONDS - start + 1))
[ "$accepted" -ge 60 ] && [ "$accepted" -le "$allowed" ] ||
  fail "$accepted of 90 creates accepted from one client; the limit allows 60 (up to $allowed with refill)"
read -r status _ < <(create_note other --interface 127.0.0.3)
[ "$status" = 201 ] || fail "another client was refused ($status)"

# A receipt wait held by one server (through nginx, which holds it too) is woken by an open that
# lands on the other. Round robin sends the open to the other server at the latest on a second try.
opens_on() { grep -c 'POST /api/notes/{id}/open' "$work/$1.log" || true; }
crossed=0
for try in 1 2 3; do
  created=$(https_curl --interface 127.0.2.$try -H 'Content-Type: application/json' --data "$(note_body wait$try)" "$https/api/notes")
  id=$(grep -o '"id":"[^"]*"' <<<"$created" | cut -d'"' -f4)
  receipt=$(grep -o '"receipt":"[^"]*"' <<<"$created" | cut -d'"' -f4)
  [ -n "$receipt" ] || fail "no receipt in the create answer: $created"
  waits_before=$(grep -c 'POST /api/receipts/wait' "$work/one.log" || true)
  https_curl --interface 127.0.2.$try --max-time 70 -H 'Content-Type: application/json' \
    --data "{\"notes\":[{\"id\":\"$id\",\"receipt\":\"$receipt\"}]}" "$https/api/receipts/wait" >"$work/wait$try" &
  waiter=$!
  sleep 1
  one_before=$(opens_on one)
  opened_at=$SECONDS
  https_curl --interface 127.0.2.$try -o /dev/null -X POST "$https/api/notes/$id/open"
  wait "$waiter" || fail "the receipt wait failed: $(cat "$work/wait$try")"
  [ $((SECONDS - opened_at)) -le 3 ] || fail "the wait woke $((SECONDS - opened_at)) s after the open"
  grep -q '"state":"opened"' "$work/wait$try" || fail "the wait answered $(cat "$work/wait$try")"
  wait_on_one=$(( $(grep -c 'POST /api/receipts/wait' "$work/one.log" || true) > waits_before ))
  open_on_one=$(( $(opens_on one) > one_before ))
  if [ "$wait_on_one" != "$open_on_one" ]; then crossed=1; break; fi
done
[ "$crossed" = 1 ] || fail "the wait and the open never landed on different servers"

echo "two servers on one Redis: one winner per note, one limit per client, receipt waits woken across servers"
