#!/usr/bin/env bash
# The hushlet-noteserver Debian package on this machine: built by CPack beside the app's, installed
# system-wide, its unit verified where it is installed, the installed server started with the
# installed settings (serving the reader page and a note), then removed and purged.
#   noteserver_deb_test.sh <source dir> <work dir>
set -euo pipefail
. "$(dirname "$0")/deb_lib.sh" hushlet-noteserver "$1" "$2"

deb_build hushlet-noteserver noteserver
unit=/usr/lib/systemd/system/hushlet-noteserver.service settings=/etc/default/hushlet-noteserver
files=(/usr/bin/hushlet-noteserver "$unit" /usr/share/doc/hushlet-noteserver/README.md
       /usr/share/hushlet-noteserver/hushlet-noteserver.conf /usr/share/doc/hushlet-noteserver/copyright)
deb_check "${files[@]}" "$settings"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libmicrohttpd12 libhiredis0.14 libssl3; do  # Debian 12 (this machine)
  grep -q "\b$d\b" <<<"$depends" || { echo "FAIL: Depends lacks $d: $depends"; exit 1; }
done
if grep -q 'libgtk\|libwebkit' <<<"$depends"; then echo "FAIL: the server depends on the desktop: $depends"; exit 1; fi
dpkg-deb -I "$deb" conffiles | grep -qx "$settings" || { echo "FAIL: $settings is not a conffile"; exit 1; }

deb_install "${files[@]}" "$settings"
verify=$(systemd-analyze verify "$unit" 2>&1) || { echo "FAIL: systemd-analyze verify: $verify"; exit 1; }
[ -z "$verify" ] || { echo "FAIL: systemd-analyze verify warns: $verify"; exit 1; }

# What the unit runs, by hand (no systemd manages this machine's services): the installed settings
# on a free port.
log=$(mktemp)
(set -a; . "$settings"; exec /usr/bin/hushlet-noteserver --port 0) 2>"$log" &
server=$!
at_exit='kill $server 2>/dev/null || true; rm -f "$log"'
for _ in $(seq 100); do grep -q listening "$log" && break; sleep 0.05; done
base=$(grep -o 'http://127.0.0.1:[0-9]*' "$log") || { cat "$log"; echo "FAIL: the installed server did not start"; exit 1; }
# Read whole first: grep -q stops at the first match, and with pipefail curl's broken pipe would
# read as a missing page.
page=$(curl -sf "$base/n/AAAAAAAAAAAAAAAAAAAAAA") && grep -q '<script' <<<"$page" || { echo "FAIL: no reader page"; exit 1; }
id=$(curl -sf -H 'Content-Type: application/json' \
  --data '{"blob":{"hasPassword":false,"ciphertext":"x"},"ttlSeconds":300}' "$base/api/notes" | grep -o '"id":"[^"]*"' | cut -d'"' -f4)
curl -sf -X POST "$base/api/notes/$id/open" | grep -q '"ciphertext":"x"' || { echo "FAIL: the installed server lost a note"; exit 1; }
kill "$server"
wait "$server" || { cat "$log"; echo "FAIL: the installed server did not stop cleanly on SIGTERM"; exit 1; }

deb_remove "${files[@]}"
[ -e "$settings" ] || { echo "FAIL: dpkg -r removed the edited settings"; exit 1; }
dpkg_retry --purge hushlet-noteserver
[ ! -e "$settings" ] || { echo "FAIL: $settings left after purge"; exit 1; }
echo "server package built, installed, served, removed and purged cleanly"
