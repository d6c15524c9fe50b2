#!/usr/bin/env bash
# Two note servers behind the shipped nginx site on a Sentinel-managed Redis (primary, replica,
# three sentinels), under steady load from four clients, while the primary is killed. Every
# request gets an answer; a failure is a clean 503, never a note lost after its 201 or served
# twice; and the servers serve again once a replica is promoted.
#   sentinel_test.sh <source dir> <hushlet-noteserver>
set -euo pipefail
NOTESERVER=$2
. "$(dirname "$0")/deploy_lib.sh" "$1"

start_redis primary
start_redis replica --replicaof 127.0.0.1 "$primary_port"
for s in s1 s2 s3; do start_sentinel $s notes "$primary_port"; done
sentinel_field() { # sentinel_field <port> <field>
  redis-cli -p "$1" sentinel master notes | awk -v f="$2" 'prev == f {print; exit} {prev = $0}'
}
# A failover needs the replica in sync and every sentinel aware of it and of the others.
ready() {
  redis-cli -p "$replica_port" info replication | grep -q master_link_status:up || return 1
  redis-cli -p "$primary_port" info replication | grep -q state=online || return 1
  for p in "$s1_port" "$s2_port" "$s3_port"; do
    [ "$(sentinel_field "$p" num-slaves)" = 1 ] && [ "$(sentinel_field "$p" num-other-sentinels)" = 2 ] || return 1
  done
}
await 30 ready || fail "the sentinels never saw the replica and each other"

sentinels=127.0.0.1:$s1_port,127.0.0.1:$s2_port,127.0.0.1:$s3_port
for name in one two; do
  start_noteserver $name --redis-sentinel "$sentinels" --redis-master notes --trusted-proxy 127.0.0.1 --rate-limit 0
done
start_nginx "$one_port" "$two_port"

# One client: store a note, open it, check it is the one stored; one line per pair:
# <time> <create status> <open status or -> <blob matched: yes/no/-> <id or ->.
client() {
  local n=0 tag status id opened ostatus match
  while [ ! -e "$work/stop" ]; do
    tag=c$1n$((n++))
    read -r status id < <(create_note "$tag")
    ostatus=- match=-
    if [ "$status" = 201 ]; then
      opened=$(https_curl -w '\n%{http_code}' -X POST "$https/api/notes/$id/open")
      ostatus=${opened##*$'\n'}
      match=no
      if grep -q "\"ciphertext\":\"$tag\"" <<<"$opened"; then match=yes; fi
    fi
    echo "$EPOCHREALTIME $status $ostatus $match ${id:--}" >>"$work/client$1"
  done
}
clients=()
for c in 1 2 3 4; do client $c & clients+=($!); done

# whole_since <time>: at least 8 pairs stored and opened whole since then.
whole_since() { cat "$work"/client? 2>/dev/null | awk -v t="$1" '$1 > t && $2 == 201 && $3 == 200 {n++} END {exit n < 8}'; }
await 60 whole_since 0 || fail "no steady load before the failover"
killed=$EPOCHREALTIME
kill -9 "$primary_pid"
wait "$primary_pid" 2>/dev/null || true
promoted() { [ "$(redis-cli -p "$s1_port" sentinel get-master-addr-by-name notes | tail -n1)" = "$replica_port" ]; }
await 30 promoted || fail "the sentinels promoted no replica"
promoted_at=$EPOCHREALTIME
# The load goes on until the servers have served well past the promotion.
await 60 whole_since "$(awk -v p="$promoted_at" 'BEGIN {printf "%.6f", p + 1}')" || fail "no steady load after the failover"
touch "$work/stop"
for p in "${clients[@]}"; do wait "$p"; done
cat "$work"/client? | sort -n >"$work/pairs"

awk -v k="$killed" -v p="$promoted_at" '
  $2 != 201 && $2 != 503            { bad = bad "create answered " $2 "; " }
  $2 == 201 && $3 != 200 && $3 != 503 { bad = bad "a stored note then answered " $3 "; " }
  $3 == 200 && $4 != "yes"          { bad = bad "an open returned another note; " }
  $1 < k && $2 == 201 && $3 == 200  { before++ }
  $1 > p + 1 && $2 == 201 && $3 == 200 { after++ }
  $2 == 503 || $3 == 503            { refused++ }
  END {
    printf "%d pairs: %d whole before the kill, %d whole from 1 s after the promotion, %d refused with 503\n", NR, before, after, refused
    if (bad != "") { print "FAIL: " bad; exit 1 }
  }' "$work/pairs"

# No opened note comes back with the promoted replica.
while read -r _ _ ostatus _ id; do
  [ "$ostatus" = 200 ] || continue
  again=$(https_curl -o /dev/null -w '%{http_code}' -X POST "$https/api/notes/$id/open")
  [ "$again" = 404 ] || fail "note $id, opened before, answered $again after the failover"
done <"$work/pairs"
echo "failover under load: every request answered, nothing lost or served twice"
