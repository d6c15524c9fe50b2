# What the package tests share: root only, one at a time, a release build kept between runs, a
# package an earlier run left behind (killed mid-run) removed first, and the package under test
# always removed at the end. One the machine's owner installed is left alone.
#   . deb_lib.sh <package> <source dir> <work dir>
deb_package=$1 src=$(cd "$2" && pwd) deb_work=$3
[ "$(id -u)" -eq 0 ] || { echo "SKIP: installs a package system-wide, needs root"; exit 77; }
mkdir -p "$deb_work"
exec 9>/run/lock/hushlet-deb-test.lock
flock -w 3600 9

marker=/var/lib/hushlet-deb-test.$deb_package.installed
deb_installed() { dpkg-query -W -f='${Status}' "$deb_package" 2>/dev/null | grep -q ' installed$'; }
if [ -e "$marker" ]; then
  dpkg --purge "$deb_package" >/dev/null 2>&1 || true
  rm -f "$marker"
fi
if deb_installed; then
  echo "SKIP: a $deb_package package is already installed here; this test leaves it alone"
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
at_exit=""  # a test's own clean-up, run first
trap 'eval "$at_exit"; [ "$installed" = 0 ] || { dpkg_retry --purge "$deb_package" >/dev/null && rm -f "$marker"; } || true' EXIT

# deb_build <build target> <component>: builds the target in a release build of its own (kept
# between runs, so only changes are rebuilt) and packages the component; sets deb.
deb_build() {
  cmake -S "$src" -B "$deb_work/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHUSHLET_SANITIZE= -DHUSHLET_BUILD_TESTS=OFF -DHUSHLET_AUTOMATION=OFF >/dev/null
  cmake --build "$deb_work/release" --target "$1"
  rm -rf "$deb_work/pkg-$2"
  (cd "$deb_work/release" && cpack -G DEB -D CPACK_COMPONENTS_ALL="$2" -B "$deb_work/pkg-$2" >/dev/null)
  deb=$(ls "$deb_work/pkg-$2/${deb_package}_"*.deb)
  echo "built $(basename "$deb")"
}

# deb_check <file…>: the package holds these files and depends on no sanitizer runtime.
deb_check() {
  local contents f
  contents=$(dpkg-deb -c "$deb")
  for f in "$@"; do
    grep -q " \.$f\$" <<<"$contents" || { echo "FAIL: $f is not in the package"; exit 1; }
  done
  if dpkg-deb -f "$deb" Depends | grep -q 'libasan'; then echo "FAIL: a sanitizer build was packaged"; exit 1; fi
}

# deb_install <file…>: installs the package and checks that these files are in place.
deb_install() {
  local f
  installed=1
  touch "$marker"
  dpkg_retry -i "$deb"
  for f in "$@"; do [ -e "$f" ] || { echo "FAIL: $f not installed"; exit 1; }; done
}

# deb_remove <file…>: removes the package and checks that these files are gone.
deb_remove() {
  local f
  dpkg_retry -r "$deb_package"
  installed=0
  rm -f "$marker"
  for f in "$@"; do [ ! -e "$f" ] || { echo "FAIL: $f left after dpkg -r"; exit 1; }; done
  if deb_installed; then echo "FAIL: still installed after dpkg -r"; exit 1; fi
}
