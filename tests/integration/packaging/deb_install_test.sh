#!/usr/bin/env bash
# The app's Debian package on this machine, end to end: build it from a release build, install it
# system-wide, start the installed binary headless, quit it through its tray menu over D-Bus
# (exit code 0), remove the package, and check that its files are gone.
#   deb_install_test.sh <source dir> <work dir>
# Installs system-wide, so: root only, one run at a time, and the package is always removed (deb_lib.sh).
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

. "$(dirname "$0")/deb_lib.sh" hushlet "$1" "$2"

deb_build all app
files=(/usr/bin/hushlet-desktop /usr/bin/hushlet-open /usr/bin/hushlet-send /usr/share/applications/app.hushlet.Hushlet.desktop
       /usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/hushlet.png)
deb_check "${files[@]}"
if dpkg-deb -c "$deb" | grep -q hushlet-noteserver; then echo "FAIL: the note server is in the app's package"; exit 1; fi
depends=$(dpkg-deb -f "$deb" Depends)
for d in libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 xdg-utils; do
  grep -q "\b$d\b" <<<"$depends" || { echo "FAIL: Depends lacks $d: $depends"; exit 1; }
done

deb_install "${files[@]}"
"$src/tests/support/with-headless-session" -- "$0" --run-installed
deb_remove "${files[@]}"
echo "package installed, ran, quit with 0 and was removed cleanly"
