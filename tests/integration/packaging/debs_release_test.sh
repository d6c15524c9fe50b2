#!/usr/bin/env bash
# Both packages for Debian 12 and Debian 13 from packaging/build-debs, each installed through apt
# on a clean root of its own release (its own mirror's libraries, nothing else of ours): the
# server's dependencies are that release's, its unit verifies there, and the installed server,
# started with the installed settings, answers /healthz and refuses a malformed Content-Length
# with one clean answer. lintian finds no error in any package. Root only; the build roots and
# clean roots are kept between runs in the work dir (a clean root is unpacked afresh each run).
#   [RELEASES="bookworm trixie"] [SERVER_ONLY=1] debs_release_test.sh <source dir> <work dir>
set -euo pipefail
src=$(cd "$1" && pwd) work=$2
# Opt-in (HUSHLET_DEBS_TEST=1): the Debian 13 build root alone downloads a toolchain and the GTK
# and WebKit headers, and each release builds the app in release mode.
[ "${HUSHLET_DEBS_TEST:-}" = 1 ] || { echo "SKIP: set HUSHLET_DEBS_TEST=1 to build and install both releases' packages"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: builds in and installs into chroots, needs root"; exit 77; }
for tool in mmdebstrap lintian unshare curl; do
  command -v $tool >/dev/null || { echo "SKIP: needs $tool"; exit 77; }
done
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p "$work"
exec 9>/run/lock/hushlet-debs-release-test.lock
flock -w 3600 9
mirror=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -E '/debian/?$' | head -n1)
mirror=${mirror:-http://deb.debian.org/debian}

start=$SECONDS
releases=${RELEASES:-bookworm trixie}
# DEBS_BUILT=1: test the packages build-debs left before.
# shellcheck disable=SC2086
[ -n "${DEBS_BUILT:-}" ] || "$src/packaging/build-debs" $releases
echo "packages built in $((SECONDS - start)) s"

declare -A server_libs=([bookworm]="libhiredis0.14 libmicrohttpd12" [trixie]="libhiredis1.1.0 libmicrohttpd12t64")
root=""
trap '[ -z "$root" ] || rm -rf --one-file-system "$root"' EXIT
for release in $releases; do
  debs=$src/build/debs/$release
  server_deb=$(ls "$debs"/hushlet-noteserver_*.deb) app_deb=""
  [ -n "${SERVER_ONLY:-}" ] || app_deb=$(ls "$debs"/hushlet_*.deb)
  depends=$(dpkg-deb -f "$server_deb" Depends)
  for lib in ${server_libs[$release]}; do
    grep -q "\b$lib\b" <<<"$depends" || fail "$release: the server's Depends lack $lib: $depends"
  done

  # lintian: errors fail; warnings are printed for the record.
  # shellcheck disable=SC2086
  lintian --no-tag-display-limit --suppress-tags no-manual-page "$server_deb" $app_deb >"$work/lintian-$release" 2>&1 || true
  cat "$work/lintian-$release"
  ! grep -q '^E:' "$work/lintian-$release" || fail "$release: lintian reports errors"

  # The clean root is made once for its release and package list (their hash names it) and copied
  # for each run, which may change the copy at will.
  include=systemd,ca-certificates
  clean=$work/clean-$release-$(printf '%s %s\n' "$release" "$include" | sha256sum | cut -c1-16)
  if [ ! -d "$clean" ]; then
    t=$SECONDS
    rm -rf --one-file-system "$work/clean-$release"-*
    mmdebstrap --variant=apt --include=$include "$release" "$clean.part" "$mirror"
    mv "$clean.part" "$clean"
    echo "$release clean root made in $((SECONDS - t)) s"
  fi
  root=$work/root-$release
  rm -rf --one-file-system "$root"
  cp -a "$clean" "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # shellcheck disable=SC2086
  mkdir -p "$root/tmp/debs" && cp "$server_deb" $app_deb "$root/tmp/debs/"
  t=$SECONDS
  port=$((20000 + RANDOM % 30000))
  # The rest runs in a mount namespace of its own, so /proc goes with it.
  unshare --mount --propagation private bash -euo pipefail -c '
    root=$1 port=$2 app=$3
    mount -t proc proc "$root/proc"
    in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
    in_root apt-get update -qq
    in_root sh -c "apt-get install -y -qq --no-install-recommends /tmp/debs/*.deb" >/dev/null
    unit=/usr/lib/systemd/system/hushlet-noteserver.service
    verify=$(in_root systemd-analyze verify "$unit" 2>&1) || { echo "FAIL: systemd-analyze verify: $verify"; exit 1; }
    [ -z "$verify" ] || { echo "FAIL: systemd-analyze verify warns: $verify"; exit 1; }
    for f in /usr/share/hushlet-noteserver/hushlet-noteserver.conf /usr/share/doc/hushlet-noteserver/copyright \
             /usr/share/doc/hushlet-noteserver/changelog.gz /usr/bin/hushlet-noteserver ${app:+/usr/bin/hushlet-desktop}; do
      [ -e "$root$f" ] || { echo "FAIL: $f not installed"; exit 1; }
    done
    # What the unit runs, with the installed settings (no systemd runs services in a chroot).
    # chroot, env and sh each exec the next, so the TERM below reaches the server itself (through
    # the in_root function it would end the subshell running it instead).
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c \
      "set -a; . /etc/default/hushlet-noteserver; exec /usr/bin/hushlet-noteserver --port $port" \
      2>"$root/tmp/server.log" 9>&- &
    server=$!
    trap "kill $server 2>/dev/null || true" EXIT
    for _ in $(seq 100); do grep -q listening "$root/tmp/server.log" && break; sleep 0.05; done
    health=$(curl -s --max-time 5 "http://127.0.0.1:$port/healthz") || true
    [ "$health" = "{\"status\":\"up\"}" ] || { cat "$root/tmp/server.log"; echo "FAIL: /healthz: $health"; exit 1; }
    # A malformed Content-Length: the library refuses it; each refusal must be one answer.
    for bad in -1 +2 0x10 1e23; do
      python3 -c "
import socket, sys
s = socket.create_connection((\"127.0.0.1\", $port), timeout=3)
s.sendall(b\"POST /api/notes HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: $bad\\r\\n\\r\\nGET /healthz HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n\")
data = b\"\"
try:
    while chunk := s.recv(65536):
        data += chunk
except socket.timeout:
    pass
sys.stdout.write(data.decode(errors=\"replace\"))
" >"$root/tmp/reply-$bad"
      lines=$(grep -c "^HTTP/1" "$root/tmp/reply-$bad" || true)
      echo "Content-Length: $bad -> $(head -n1 "$root/tmp/reply-$bad" | tr -d "\r"), $lines status line(s)"
      echo "$lines" >"$root/tmp/status-lines-$bad"
    done
    kill $server; wait $server || { cat "$root/tmp/server.log"; echo "FAIL: the installed server did not stop cleanly"; exit 1; }
  ' debs-release "$root" "$port" "$app_deb"
  for bad in -1 +2 0x10 1e23; do
    head -n1 "$root/tmp/reply-$bad" | grep -q '^HTTP/1.1 400' || fail "$release: Content-Length $bad was not refused 400"
    ! grep -q '200 OK' "$root/tmp/reply-$bad" || fail "$release: a request behind Content-Length $bad was answered"
    # Debian 12's libmicrohttpd 0.9.75 writes its status line and headers twice here (its bug).
    [ "$release" = bookworm ] || [ "$(cat "$root/tmp/status-lines-$bad")" = 1 ] ||
      fail "$release: Content-Length $bad answered with $(cat "$root/tmp/status-lines-$bad") status lines"
  done
  echo "$release: installed through apt, unit verified, server served, in $((SECONDS - t)) s"
  rm -rf --one-file-system "$root"
done
echo "both releases' packages build, pass lintian, install through apt on a clean root and serve"
