#!/usr/bin/env bash
# The shipped systemd unit and settings: `systemd-analyze verify` finds nothing to say about the
# unit (its ExecStart pointed at the built server), its exposure score stays low, and every
# variable the settings file names, set or commented out, is one the server reads, with set
# values the server accepts.
#   unit_test.sh <source dir> <hushlet-noteserver>
set -euo pipefail
src=$(cd "$1" && pwd) server=$2
files=$src/packaging/noteserver
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sed "s|^ExecStart=/usr/bin/hushlet-noteserver|ExecStart=$server|" "$files/hushlet-noteserver.service" \
  >"$work/hushlet-noteserver.service"
grep -q "^ExecStart=$server\$" "$work/hushlet-noteserver.service" || { echo "FAIL: ExecStart is not the installed server"; exit 1; }
verify=$(systemd-analyze verify "$work/hushlet-noteserver.service" 2>&1) || { echo "FAIL: $verify"; exit 1; }
[ -z "$verify" ] || { echo "FAIL: systemd-analyze verify warns: $verify"; exit 1; }
# 2.0 of 10 ("OK"): a dropped sandboxing line shows here.
systemd-analyze security --offline=true --threshold=20 "$work/hushlet-noteserver.service" >"$work/security" ||
  { grep -E '✗|Overall' "$work/security"; echo "FAIL: the unit's exposure rose above 2.0"; exit 1; }

usage=$("$server" --help 2>&1 || true)
for name in $(grep -oE '^#?HUSHLET_[A-Z_]+' "$files/hushlet-noteserver.default" | tr -d '#'); do
  grep -q "\b$name\b" <<<"$usage" || { echo "FAIL: the server reads no $name"; exit 1; }
done
log=$work/server.log
(set -a; . "$files/hushlet-noteserver.default"; exec "$server" --port 0) 2>"$log" &
pid=$!
for _ in $(seq 100); do grep -q listening "$log" && break; sleep 0.05; done
kill "$pid" 2>/dev/null || true
wait "$pid" || true
grep -q listening "$log" || { cat "$log"; echo "FAIL: the server refused the shipped settings"; exit 1; }
echo "unit verified (exposure $(grep -o 'level for [^:]*: [0-9.]*' "$work/security" | awk '{print $NF}')), settings all read"
