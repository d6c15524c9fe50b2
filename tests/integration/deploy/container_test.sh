#!/usr/bin/env bash
# The container files for real, with rootful podman: a Debian 13 base image made by mmdebstrap
# from the Debian mirror (nothing can be pulled), the server's Debian 13 package built, both
# images built, and the compose file brought up with podman-compose behind the nginx site on this
# host. Clients count apart through nginx; Redis and the sentinels want their passwords; notes
# survive a quick restart of the primary; a note stored on one server opens on another (one
# Redis), and after the primary is killed the servers that follow the sentinels serve again.
# Runs in CI (CI=true) and where HUSHLET_CONTAINER_TEST=1 (=0 skips it): about 14 minutes the first
# time (a Debian 13 build root, the server built in it, the base image); the roots and images are
# kept for the next run.
#   container_test.sh <source dir> <work dir>
set -euo pipefail
[ "${HUSHLET_CONTAINER_TEST:-$([ "${CI:-}" = true ] && echo 1)}" = 1 ] ||
  { echo "SKIP: set HUSHLET_CONTAINER_TEST=1 to build and run the containers"; exit 77; }
for tool in podman podman-compose runc mmdebstrap; do
  command -v $tool >/dev/null ||
    { echo "SKIP: needs podman, podman-compose, runc, mmdebstrap and golang-github-containernetworking-plugin-dnsname"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "SKIP: rootful podman, needs root"; exit 77; }
. "$(dirname "$0")/deploy_lib.sh" "$1"

# crun refuses a cgroup v1 host whose v2 hierarchy holds controllers ("cgroups in hybrid mode not
# supported"), which runc runs. podman's default limits exceed a sandbox's hard ones, and even
# the hard limit itself was refused for processes ("setting rlimit type 6: operation not
# permitted"), so the containers get 4096 of each, or less where the host allows less.
limit() { local hard; hard=$(ulimit -H "$1"); [ "$hard" != unlimited ] && [ "$hard" -lt 4096 ] && echo "$hard" || echo 4096; }
cat >"$work/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=$(limit -n):$(limit -n)", "nproc=$(limit -u):$(limit -u)"]
[engine]
runtime = "runc"
CONF
export CONTAINERS_CONF=$work/containers.conf

# The Debian 13 package, as the Containerfile wants it (DEBS_BUILT=1: the one build-debs left before).
[ -n "${DEBS_BUILT:-}" ] || SERVER_ONLY=1 "$deploy_src/packaging/build-debs" trixie >"$work/build-debs.log" 2>&1 || { tail -20 "$work/build-debs.log"; fail "build-debs failed"; }
deb=$(ls "$deploy_src"/build/debs/trixie/hushlet-noteserver_*.deb)
# The base holds the libraries the package needs and Redis, so the image builds need no network.
# It is kept in podman's store under a tag hashed from that list, so a package that gains a
# library gets a new base.
include="ca-certificates,redis-server,$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | awk '{print $1}' | paste -sd,)"
base=localhost/hushlet-debian:13-$(sha256sum <<<"$include" | cut -c1-12)
if ! podman image exists "$base"; then
  mirror=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -E '/debian/?$' | head -n1)
  t=$SECONDS
  mmdebstrap --variant=minbase --include="$include" trixie "$work/base.tar" "${mirror:-http://deb.debian.org/debian}"
  podman images --format '{{.Repository}}:{{.Tag}}' localhost/hushlet-debian | xargs -r podman rmi >/dev/null 2>&1 || true
  podman import "$work/base.tar" "$base" >/dev/null
  echo "base image made in $((SECONDS - t)) s"
fi
mkdir "$work/context"
cp "$deploy_src"/packaging/noteserver/container/* "$deb" "$work/context/"
mkdir -m 700 "$work/context/secrets"
openssl rand -hex 32 >"$work/context/secrets/redis_password"
openssl rand -hex 32 >"$work/context/secrets/sentinel_password"
chmod 644 "$work/context/secrets/"*

project=hushlet-test-$$
compose() { (cd "$work/context" && podman-compose -p $project "$@"); }
# podman-compose 1.0.3 leaves the project's network and volumes behind.
trap 'compose down >/dev/null 2>&1 || true; podman network rm -f ${project}_hushlet >/dev/null 2>&1 || true
      podman volume rm -f ${project}_redis-data ${project}_redis-replica-data >/dev/null 2>&1 || true; stop_all' EXIT
export HUSHLET_BASE_IMAGE=$base HUSHLET_RATE_LIMIT=3 HUSHLET_SENTINEL_DOWN_AFTER_MS=10000 HUSHLET_SUBNET=10.89.$((100 + RANDOM % 100)).0/24
export HUSHLET_PORT_1=$(free_port) HUSHLET_PORT_2=$(free_port) HUSHLET_PORT_SENTINEL_1=$(free_port) HUSHLET_PORT_SENTINEL_2=$(free_port)
# podman-compose 1.0.3 answers 0 when a build fails, so the images are looked for.
compose build >"$work/build.log" 2>&1 && podman image exists localhost/hushlet-noteserver &&
  podman image exists localhost/hushlet-redis || { tail -20 "$work/build.log"; fail "the images did not build"; }
# podman-compose 1.0.3 drops a network's ipam block, so the network with the trusted block is made
# first (compose takes a network that exists).
podman network create --subnet "$HUSHLET_SUBNET" ${project}_hushlet >/dev/null
compose up -d >"$work/up.log" 2>&1 || { tail -20 "$work/up.log"; fail "compose up failed"; }

# Requests straight to a server come from the network's gateway, which it trusts, so each names a
# client of its own: the rate limit (3 here, and opens and retries count) is not what is tested.
next_client() {
  local n; n=$(($(cat "$work/clients" 2>/dev/null || echo 0) + 1))
  echo $n >"$work/clients"
  echo "X-Forwarded-For: 198.18.$((n / 256 % 256)).$((n % 256))"
}
direct() { curl -s --max-time 5 -H "$(next_client)" -H 'Content-Type: application/json' --data "$(note_body "$2")" "http://127.0.0.1:$1/api/notes"; }
create() { direct "$@" | grep -o '"id":"[^"]*"' | cut -d'"' -f4; }
opened() { curl -s --max-time 5 -H "$(next_client)" -X POST "http://127.0.0.1:$1/api/notes/$2/open" | grep -q "\"ciphertext\":\"$3\""; }
ready() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$1/readyz")" = 200 ]; }
for port in $HUSHLET_PORT_1 $HUSHLET_PORT_2 $HUSHLET_PORT_SENTINEL_1 $HUSHLET_PORT_SENTINEL_2; do
  await 90 ready "$port" || { compose logs >&2 || true; fail "the server on port $port never became ready"; }
done

# nginx on this host in front of both direct servers, as the README sets it up: two clients from
# two addresses get a bucket each (a rate limit of 3 here); nothing but nginx's address reaches
# the servers, so without trusting the network's block both would share one.
start_nginx "$HUSHLET_PORT_1" "$HUSHLET_PORT_2"
for i in 1 2 3; do
  read -r status _ < <(create_note a$i --interface 127.0.0.2)
  [ "$status" = 201 ] || fail "client A's create $i through nginx answered $status"
done
read -r status _ < <(create_note a4 --interface 127.0.0.2)
[ "$status" = 429 ] || fail "client A's fourth create answered $status, not 429"
read -r status _ < <(create_note b1 --interface 127.0.0.3)
[ "$status" = 201 ] || fail "client B shared client A's bucket ($status): the servers do not trust nginx's address"

# Redis wants its password: a client without it is refused.
podman exec "${project}_redis_1" redis-cli ping 2>&1 | grep -q NOAUTH || fail "Redis answers without a password"
podman exec "${project}_sentinel-1_1" redis-cli -p 26379 ping 2>&1 | grep -q NOAUTH || fail "a sentinel answers without a password"
sentinel() { podman exec -e REDISCLI_AUTH="$(cat "$work/context/secrets/sentinel_password")" "${project}_sentinel-1_1" redis-cli -p 26379 "$@"; }

master() { sentinel sentinel get-master-addr-by-name hushlet | head -n1; }
primary=$(master)
[ -n "$primary" ] || fail "the sentinels name no master"

# A quick restart of the primary, well inside the sentinels' down-after time (10 s here), with
# notes stored: no failover comes, so they can only come back from the primary's volume, and the
# replica does not copy an empty set.
ids=()
for i in 1 2 3; do ids+=("$(create "$HUSHLET_PORT_SENTINEL_1" kept$i)"); done
[ -n "${ids[2]}" ] || fail "no note stored through the sentinel-following server"
podman restart -t 0 "${project}_redis_1" >/dev/null
await 30 ready "$HUSHLET_PORT_SENTINEL_1" || fail "not ready after the primary's restart"
for i in 1 2 3; do
  await 10 opened "$HUSHLET_PORT_SENTINEL_2" "${ids[$((i - 1))]}" kept$i || fail "note $i was lost with a quick restart of the primary"
done
[ "$(master)" = "$primary" ] || fail "the quick restart was failed over; it should have been inside the down-after time"
id=$(create "$HUSHLET_PORT_1" shared)
opened "$HUSHLET_PORT_SENTINEL_2" "$id" shared || fail "a note stored on one server did not open on another"

podman stop -t 0 "${project}_redis_1" >/dev/null
promoted() { [ "$(master)" != "$primary" ]; }
await 60 promoted || fail "the sentinels promoted no replica"
serves() { [ -n "$(create "$1" probe)" ]; }
await 60 serves "$HUSHLET_PORT_SENTINEL_1" || fail "the sentinel-following server never served after the primary died"
await 10 serves "$HUSHLET_PORT_SENTINEL_2" || fail "the second sentinel-following server never served after the primary died"
echo "Debian 13 images; compose behind nginx counts clients apart; passwords on Redis and sentinels; notes kept through a quick primary restart and a failover"
