#!/usr/bin/env bash
# The shipped nginx site in front of one note server, on loopback with a self-signed certificate:
# the reader page and the API over TLS, plain http redirected, the body cap, and the client's own
# address passed on so that the rate limit counts each real client apart.
#   nginx_test.sh <source dir> <hushlet-noteserver>
set -euo pipefail
NOTESERVER=$2
. "$(dirname "$0")/deploy_lib.sh" "$1"

start_noteserver one --trusted-proxy 127.0.0.1 --rate-limit 3
start_nginx "$one_port"

# The reader page and its script, with the server's headers and the proxy's HSTS.
page=$(https_curl -D "$work/page.headers" "$https/n/AAAAAAAAAAAAAAAAAAAAAA")
grep -qi '^content-security-policy: default-src' "$work/page.headers" || fail "reader page without the server's CSP"
grep -qi '^strict-transport-security:' "$work/page.headers" || fail "no HSTS from the proxy"
script=$(grep -o '/assets/[^"]*\.js' <<<"$page" | head -n1)
[ -n "$script" ] || fail "no script in the reader page: $page"
[ "$(https_curl -o /dev/null -w '%{http_code}' "$https$script")" = 200 ] || fail "reader script $script not served"

# Plain http: a redirect to the configured name whatever Host the client sent, and ACME's
# challenge files served as they are.
redirect=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: evil.example' "http://127.0.0.1:$http_port/n/abc")
[ "$redirect" = "301 https://notes.example.org/n/abc" ] || fail "plain http gave '$redirect', not a redirect to the site"
mkdir -p "$work/acme/.well-known/acme-challenge" && echo token-proof >"$work/acme/.well-known/acme-challenge/t0k"
[ "$(curl -s "http://127.0.0.1:$http_port/.well-known/acme-challenge/t0k")" = token-proof ] || fail "no ACME challenge over http"

# No version in the Server header; TLS 1.2 only with forward-secret ciphers.
grep -qi '^server: nginx.[0-9]' "$work/page.headers" && fail "nginx names its version"
tls12() { openssl s_client -connect "${https#https://}" -tls1_2 -cipher "$1" </dev/null >/dev/null 2>&1; }
tls12 ECDHE-ECDSA-AES128-GCM-SHA256 || fail "TLS 1.2 with ECDHE refused"
tls12 AES128-GCM-SHA256 && fail "TLS 1.2 without forward secrecy accepted"

# A note stored, described, opened once, through the proxy.
read -r status id < <(create_note round-trip --interface 127.0.0.4)
[ "$status" = 201 ] || fail "create through the proxy answered $status"
meta=$(https_curl --interface 127.0.0.4 "$https/api/notes/$id/meta")
grep -q '"hasPassword":false' <<<"$meta" || fail "meta: $meta"
opened=$(https_curl --interface 127.0.0.4 -X POST "$https/api/notes/$id/open")
grep -q '"ciphertext":"round-trip"' <<<"$opened" || fail "open: $opened"
again=$(https_curl --interface 127.0.0.4 -o /dev/null -w '%{http_code}' -X POST "$https/api/notes/$id/open")
[ "$again" = 404 ] || fail "a second open answered $again"

big=$(https_curl -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  --data-binary @<(head -c 1100000 /dev/zero | tr '\0' 'a') "$https/api/notes")
[ "$big" = 413 ] || fail "a body over 1 MiB answered $big"

# Two clients behind the proxy (two loopback source addresses). The limit is 3 a minute: the
# fourth create from one is refused, also when it claims another address, and the other client
# still gets its own three.
for i in 1 2 3; do
  read -r status _ < <(create_note a$i --interface 127.0.0.2)
  [ "$status" = 201 ] || fail "client A's create $i answered $status"
done
https_curl --interface 127.0.0.2 -D "$work/limited.headers" -o /dev/null -H 'Content-Type: application/json' \
  --data "$(note_body a4)" "$https/api/notes"
grep -q '^HTTP/[0-9.]* 429' "$work/limited.headers" || fail "client A's fourth create: $(head -n1 "$work/limited.headers")"
grep -qi '^retry-after: [1-9]' "$work/limited.headers" || fail "429 without Retry-After"
read -r status _ < <(create_note a5 --interface 127.0.0.2 -H 'X-Forwarded-For: 10.9.9.9')
[ "$status" = 429 ] || fail "a forged X-Forwarded-For escaped the limit ($status)"
for i in 1 2 3; do
  read -r status _ < <(create_note b$i --interface 127.0.0.3)
  [ "$status" = 201 ] || fail "client B was limited by client A's requests ($status)"
done
# Refusals and upstream failures leave no note id in the error log: here the server is gone and
# each id's request fails at nginx.
kill "$one_pid"; wait "$one_pid" 2>/dev/null || true
down=$(https_curl -o /dev/null -w '%{http_code}' "$https/api/notes/$id/meta")
[ "$down" = 502 ] || fail "with the server gone nginx answered $down"
https_curl -o /dev/null -X POST "$https/api/notes/AAAAAAAAAAAAAAAAAAAAAB/open" || true
! grep -q "$id\|AAAAAAAAAAAAAAAAAAAAAB" "$work/nginx/error.log" || fail "a note id is in nginx's error log: $(cat "$work/nginx/error.log")"
echo "reader page, API, redirect, ACME, TLS, body cap, quiet error log and per-client limit all hold through nginx"
