#!/usr/bin/env bash
# The container files for real, with rootful podman: a Debian 12 base image made by mmdebstrap
# from the Debian mirror (nothing can be pulled), the server's package built, both images built,
# and the compose file brought up with podman-compose. A note stored on one server opens on
# another (one Redis), and after the primary is killed the servers that follow the sentinels
# serve again. Opt-in (HUSHLET_CONTAINER_TEST=1): the base image alone takes minutes the first
# time, and the images stay in podman's store for the next run.
#   container_test.sh <source dir> <work dir>
set -euo pipefail
[ "${HUSHLET_CONTAINER_TEST:-}" = 1 ] || { echo "SKIP: set HUSHLET_CONTAINER_TEST=1 to build and run the containers"; exit 77; }
for tool in podman podman-compose runc mmdebstrap; do
  command -v $tool >/dev/null ||
    { echo "SKIP: needs podman, podman-compose, runc, mmdebstrap and golang-github-containernetworking-plugin-dnsname"; exit 77; }
done
here=$(dirname "$0")
. "$here/../packaging/deb_lib.sh" hushlet-noteserver "$1" "$2"
. "$here/deploy_lib.sh" "$1"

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

deb_build hushlet-noteserver noteserver
base=localhost/hushlet-debian:12
if ! podman image exists $base; then
  mirror=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -E '/debian/?$' | head -n1)
  # The libraries the package needs and Redis, so the image builds need no network.
  libs=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | awk '{print $1}' | paste -sd,)
  mmdebstrap --variant=minbase --include="ca-certificates,redis-server,$libs" bookworm "$work/base.tar" "${mirror:-http://deb.debian.org/debian}"
  podman import "$work/base.tar" $base
fi
mkdir "$work/context"
cp "$deploy_src"/packaging/noteserver/container/* "$deb" "$work/context/"

project=hushlet-test-$$
compose() { (cd "$work/context" && podman-compose -p $project "$@"); }
# podman-compose 1.0.3 leaves the project's network behind.
trap 'compose down >/dev/null 2>&1 || true; podman network rm -f ${project}_default >/dev/null 2>&1 || true; stop_all' EXIT
export HUSHLET_BASE_IMAGE=$base
export HUSHLET_PORT_1=$(free_port) HUSHLET_PORT_2=$(free_port) HUSHLET_PORT_SENTINEL_1=$(free_port) HUSHLET_PORT_SENTINEL_2=$(free_port)
# podman-compose 1.0.3 answers 0 when a build fails, so the images are looked for.
compose build >"$work/build.log" 2>&1 && podman image exists localhost/hushlet-noteserver &&
  podman image exists localhost/hushlet-redis || { tail -20 "$work/build.log"; fail "the images did not build"; }
compose up -d >"$work/up.log" 2>&1 || { tail -20 "$work/up.log"; fail "compose up failed"; }

create() { curl -s --max-time 5 -H 'Content-Type: application/json' --data "$(note_body "$2")" "http://127.0.0.1:$1/api/notes" | grep -o '"id":"[^"]*"' | cut -d'"' -f4; }
opened() { curl -s --max-time 5 -X POST "http://127.0.0.1:$1/api/notes/$2/open" | grep -q "\"ciphertext\":\"$3\""; }
serves() { [ -n "$(create "$1" probe)" ]; }
for port in $HUSHLET_PORT_1 $HUSHLET_PORT_2 $HUSHLET_PORT_SENTINEL_1 $HUSHLET_PORT_SENTINEL_2; do
  await 60 serves "$port" || { compose logs >&2 || true; fail "the server on port $port never served"; }
done
id=$(create "$HUSHLET_PORT_1" shared)
opened "$HUSHLET_PORT_SENTINEL_2" "$id" shared || fail "a note stored on one server did not open on another"

master() { podman exec "${project}_sentinel-1_1" redis-cli -p 26379 sentinel get-master-addr-by-name hushlet | head -n1; }
primary=$(master)
[ -n "$primary" ] || fail "the sentinels name no master"
podman stop -t 0 "${project}_redis_1" >/dev/null
promoted() { [ "$(master)" != "$primary" ]; }
await 60 promoted || fail "the sentinels promoted no replica"
await 60 serves "$HUSHLET_PORT_SENTINEL_1" || fail "the sentinel-following server never served after the primary died"
await 10 serves "$HUSHLET_PORT_SENTINEL_2" || fail "the second sentinel-following server never served after the primary died"
echo "images built from a local Debian 12 root; compose ran; notes shared and served after a failover"
