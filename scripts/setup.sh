#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and the benchmarks
# need. Idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  # toolchain
  g++ make cmake ninja-build pkg-config clang-14 libclang-rt-14-dev git ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the system calls
  protobuf-compiler libprotobuf-dev libssl-dev libsqlite3-dev libtinyxml-dev
  libcurl4-openssl-dev libarchive-dev
  # proxy configuration scripts, and the script runner they need
  libproxy-dev libproxy1-plugin-webkit
  # the testbed's HTTP and HTTPS server, and the tests' loopback peers
  libcpp-httplib-dev
  # the peer of the HTTP benchmark
  curl
  # outside peers that check our bytes
  python3 python3-protobuf sqlite3 openssl rdiff p7zip-full
  # the peer the delta benchmark calls in process
  librsync-dev
  # the user interface: GTK 3 and WebKitGTK 4.1, and the virtual display,
  # its authority tool, a private session bus and the fonts its tests draw with
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth dbus fonts-dejavu-core
  # the file managers' extension interfaces the shell shims are built against
  libnautilus-extension-dev libcaja-extension-dev libnemo-extension-dev
  # the tray's status-notifier item: its menu over D-Bus; an XEmbed tray
  # that shows the plain status icon in the tests
  libdbusmenu-glib-dev trayer
  # a file manager that loads our shim in the file-manager test, and the key
  # presses that open its context menu
  caja xdotool
  # a window manager, so that a test can minimise a window and bring it back
  twm x11-utils
  # test users and process tools
  passwd procps iproute2
)

# Unprivileged users that the tests of permissions and refusals run as.
ensure_test_users() {
  for u in vxtest1 vxtest2; do
    id -u "$u" >/dev/null 2>&1 && continue
    if [ "$(id -u)" -eq 0 ]; then
      useradd -M -s /usr/sbin/nologin "$u"
    elif command -v sudo >/dev/null; then
      sudo useradd -M -s /usr/sbin/nologin "$u"
    else
      echo "setup: need root (or sudo) to create the test user $u" >&2
      exit 1
    fi
  done
}
trap ensure_test_users EXIT

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
for p in "${missing[@]}"; do
  if ! apt-cache show "$p" >/dev/null 2>&1; then
    echo "setup: package '$p' cannot be had from the configured Debian sources" >&2
    exit 1
  fi
done
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
