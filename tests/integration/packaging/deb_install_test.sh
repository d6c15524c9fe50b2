#!/usr/bin/env bash
# The Debian package on this machine, end to end: build it from a release build, install it
# system-wide, start the installed binary headless, quit it through its tray menu over D-Bus
# (exit code 0), remove the package, and check that its files are gone.
#   deb_install_test.sh <source dir> <work dir>
# Installs system-wide, so: root only, one run at a time, and the package is always removed.
set -euo pipefail

if [ "${1:-}" = "--run-installed" ]; then
  # Inside the headless session: the installed app, then its quit item. The tray item is on the
  # bus whether or not a tray host shows it.
  home=$(mktemp -d /tmp/hushlet-deb-home.XXXXXX)
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$home"' EXIT
  export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache

  has_owner() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
  }
  await() { # await <seconds> <command…>
    local until=$((SECONDS + $1)); shift
    until "$@"; do [ $SECONDS -lt $until ] || return 1; sleep 0.1; done
  }

  /usr/bin/hushlet-desktop 2>"$home/stderr" &
  app=$!
  pids+=("$app")
  item=org.kde.StatusNotifierItem-$app-1
  await 30 has_owner "$item" || { echo "FAIL: the installed app put no tray item on the bus"; cat "$home/stderr"; exit 1; }
  grep -qF '[hushlet] hotkey enabled: false, combo: None, registered: false' "$home/stderr" \
    || { echo "FAIL: start-up line missing"; cat "$home/stderr"; exit 1; }

  layout=$(gdbus call --session --dest "$item" --object-path /MenuBar \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 "['label']")
  quit=$(grep -oE "\(([0-9]+), \{'label': <'Quit Hushlet'>\}" <<<"$layout" | grep -oE '[0-9]+' | head -n1)
  [ -n "$quit" ] || { echo "FAIL: no \"Quit Hushlet\" item in $layout"; exit 1; }
  # The app may exit before it answers, so the call's own status says nothing.
  gdbus call --session --dest "$item" --object-path /MenuBar \
    --method com.canonical.dbusmenu.Event -- "$quit" clicked '<int32 0>' 0 >/dev/null 2>&1 || true

  # A zombie still answers kill -0, so the watchdog ends a hung app and wait tells the two apart.
  (sleep 20; kill "$app" 2>/dev/null) &
  watchdog=$!
  status=0
  wait "$app" || status=$?
  kill "$watchdog" 2>/dev/null || true
  [ "$status" -eq 0 ] || { echo "FAIL: exit code $status after Quit"; cat "$home/stderr"; exit 1; }
  echo "installed app quit through the tray menu with exit code 0"
  exit 0
fi

src=$(cd "$1" && pwd) work=$2
[ "$(id -u)" -eq 0 ] || { echo "SKIP: installs a package system-wide, needs root"; exit 77; }
mkdir -p "$work"
exec 9>/run/lock/hushlet-deb-test.lock
flock -w 3600 9

# The marker tells a package this test left behind (killed mid-run) from one the machine's owner
# installed, which is left alone.
marker=/var/lib/hushlet-deb-test.installed
if [ -e "$marker" ]; then
  dpkg --purge hushlet >/dev/null 2>&1 || true
  rm -f "$marker"
fi
if dpkg-query -W -f='${Status}' hushlet 2>/dev/null | grep -q ' installed$'; then
  echo "SKIP: a hushlet package is already installed here; this test leaves it alone"
  exit 77
fi

# dpkg refuses to run while apt or another dpkg holds its lock; wait for it instead of failing.
dpkg_retry() {
  local out until=$((SECONDS + 300))
  while :; do
    if out=$(dpkg "$@" 2>&1); then return 0; fi
    if grep -qi 'lock' <<<"$out" && [ $SECONDS -lt $until ]; then sleep 2; continue; fi
    echo "$out" >&2
    return 1
  done
}
installed=0
trap '[ "$installed" = 0 ] || { dpkg_retry --purge hushlet >/dev/null && rm -f "$marker"; } || true' EXIT

# A release build of its own, kept between runs so that only changes are rebuilt.
cmake -S "$src" -B "$work/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHUSHLET_SANITIZE= -DHUSHLET_BUILD_TESTS=OFF -DHUSHLET_AUTOMATION=OFF >/dev/null
cmake --build "$work/release"
rm -rf "$work/pkg"
(cd "$work/release" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/hushlet_*.deb)
echo "built $(basename "$deb")"

files=(/usr/bin/hushlet-desktop /usr/share/applications/app.hushlet.Hushlet.desktop
       /usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/hushlet.png)
contents=$(dpkg-deb -c "$deb")
for f in "${files[@]}"; do
  grep -q " \.$f\$" <<<"$contents" || { echo "FAIL: $f is not in the package"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for d in libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 xdg-utils; do
  grep -q "\b$d\b" <<<"$depends" || { echo "FAIL: Depends lacks $d: $depends"; exit 1; }
done
if grep -q 'libasan' <<<"$depends"; then echo "FAIL: a sanitizer build was packaged"; exit 1; fi

installed=1
touch "$marker"
dpkg_retry -i "$deb"
for f in "${files[@]}"; do [ -e "$f" ] || { echo "FAIL: $f not installed"; exit 1; }; done

"$src/tests/support/with-headless-session" -- "$0" --run-installed

dpkg_retry -r hushlet
installed=0
rm -f "$marker"
for f in "${files[@]}"; do [ ! -e "$f" ] || { echo "FAIL: $f left after dpkg -r"; exit 1; }; done
if dpkg-query -W -f='${Status}' hushlet 2>/dev/null | grep -q ' installed$'; then
  echo "FAIL: still installed after dpkg -r"; exit 1
fi
echo "package installed, ran, quit with 0 and was removed cleanly"
