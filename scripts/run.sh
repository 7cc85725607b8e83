#!/usr/bin/env bash
# The main job: runs the sync service for you, against the local testbed, and
# keeps a folder in step with your personal vault until Ctrl-C.
#
#   scripts/run.sh [FOLDER] [--server URL --ca FILE --user NAME --password SECRET
#                  [--push HOST:PORT]]
#
# As an ordinary user, from a clone: installs what the build needs (with sudo,
# only when something is missing), builds, lays out an installation in
# ${XDG_DATA_HOME:-~/.local/share}/vorsync, and starts the settings daemon, the
# testbed (one account with a personal vault), the service host with
# KXSvc.dll and the session host with the session plug-in (the tray where
# there is a display, the folder watchers in any case). It signs in (the
# single sign-on stand-in takes expiring tokens from the token endpoint),
# binds the vault to a sync folder below FOLDER (default: your home) and
# prints where it is, how to change a file on the server side, and a line per
# finished transfer. Ctrl-C stops everything.
#
# --server points the same service at another back end of the same protocol
# (its CA in --ca, the account's credentials for its token endpoint
# <URL>/auth/token); no testbed is started then.
#
# VX_BUILD_DIR (default build/), VX_DATA_DIR and VX_JOBS change the defaults.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VX_BUILD_DIR:-$root/build}
data=${VX_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/vorsync}
base=$HOME
server="" ca="" user="" password="" push=""

usage() {
  sed -n '5,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=${2:?}; shift 2 ;;
    --ca) ca=${2:?}; shift 2 ;;
    --user) user=${2:?}; shift 2 ;;
    --password) password=${2:?}; shift 2 ;;
    --push) push=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) base=$1; shift ;;
  esac
done
if [ -n "$server" ] && { [ -z "$ca" ] || [ -z "$user" ]; }; then
  echo "run: --server needs --ca FILE and --user NAME (and --password SECRET)" >&2
  exit 2
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "run: run this as an ordinary user; the set-up asks for sudo where it must" >&2
  exit 2
fi
mkdir -p "$base"
base=$(cd "$base" && pwd)

# --- Set-up and build --------------------------------------------------------
need_setup=0
for tool in cmake ninja g++ protoc curl; do
  command -v "$tool" >/dev/null || need_setup=1
done
[ -e /usr/include/cpp-httplib/httplib.h ] || [ -e /usr/include/httplib.h ] || need_setup=1
[ -e /usr/include/gtest/gtest.h ] || need_setup=1
if [ "$need_setup" -eq 1 ]; then
  "$root/scripts/setup.sh"
fi
echo "run: building in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(vxsetd vxlayout vxtestbed vxsvchost vxsesshost vxsyncctl KXSvc tarvoPlugin vorhtml
  vxSet vxIPC vxGEvt vxgevtd vxJobMgr vxSsoSvc vxStatRep vxPush vxArchiver Stowcli)
cmake --build "$build" -j "${VX_JOBS:-$(nproc)}" --target "${targets[@]}"
bin=$build/bin

# --- Every root of the installation below the data folder ----------------------
mkdir -p "$data"
export VX_ROOT=$data/root
export VX_SETTINGS_SOCKET=$data/vxsetd.sock
install=$data/installation/install
logs=$data/logs
# The processes' temporary folder is $VX_ROOT/tmp.
mkdir -p "$VX_ROOT/tmp" "$logs"
# Every process of ours runs in a session of its own, so that Ctrl-C reaches
# only this script, which stops them in order.
pids=()

stop_all() {
  trap - INT TERM EXIT
  echo
  echo "run: stopping"
  # The hosts first, so that the service stops with its back end still there.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  echo "run: stopped"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits until the command succeeds, for at most the seconds given.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      echo "run: $what did not come up; see $logs" >&2
      exit 1
    fi
    sleep 0.2
  done
}

# The daemon writes a byte on descriptor 3 once it answers.
ready=$data/daemon-ready
rm -f "$ready"
mkfifo "$ready"
setsid "$bin/vxsetd" --state "$data/settings" --socket "$VX_SETTINGS_SOCKET" --ready-fd 3 \
  3>"$ready" 2>>"$logs/vxsetd.log" &
pids+=($!)
if ! read -r -t 20 -n 1 _ <"$ready"; then
  echo "run: the settings daemon did not come up; see $logs" >&2
  exit 1
fi
rm -f "$ready"

endpoint_value() { sed -n "s/^$1=//p" "$2" | head -n 1; }

if [ -z "$server" ]; then
  rm -f "$data/testbed/endpoint"
  setsid "$bin/vxtestbed" --state "$data/testbed" >"$logs/vxtestbed.out" 2>>"$logs/vxtestbed.log" &
  pids+=($!)
  wait_for 30 "the testbed" test -s "$data/testbed/endpoint"
  endpoint=$data/testbed/endpoint
  server=$(endpoint_value https_url "$endpoint")
  ca=$(endpoint_value ca_file "$endpoint")
  push=127.0.0.1:$(endpoint_value push_port "$endpoint")
  admin=$(endpoint_value admin_url "$endpoint")
  account=$(endpoint_value user_id "$endpoint")
  tokens=$endpoint
else
  # The token endpoint's answer names the account.
  tokens=$data/token-source
  umask 077
  printf 'token_url=%s/auth/token\nuser_name=%s\nuser_password=%s\nca_file=%s\n' \
    "$server" "$user" "$password" "$ca" >"$tokens"
  umask 022
  account=$(curl -sS --cacert "$ca" -G -X POST --data-urlencode "user=$user" \
    --data-urlencode "password=$password" "$server/auth/token" | sed -n 's/^user_id=//p')
  [ -n "$account" ] || { echo "run: $server/auth/token did not sign $user in" >&2; exit 1; }
  admin=""
fi

layout_args=(--root "$data/installation" --bin "$bin" --testbed-url "$server")
[ -n "$push" ] && layout_args+=(--push-feed "$push")
"$bin/vxlayout" "${layout_args[@]}"

export VX_HTTP_CA_FILE=$ca
VX_SSO_TOKEN_SOURCE=$tokens setsid "$install/vxsvchost" --module "$install/KXSvc.dll" \
  2>>"$logs/vxsvchost.log" &
pids+=($!)
signin=$(VX_TRACE_FILE=$logs/vxsyncctl.log "$install/vxsyncctl" signin "$account" "$base")
# The session host watches the vaults bound now.
setsid "$install/vxsesshost" --module "$install/tarvoPlugin.dll" 2>>"$logs/vxsesshost.log" &
pids+=($!)
vault=$(printf '%s\n' "$signin" | sed -n 's/^vault=//p' | head -n 1)
folder=$(printf '%s\n' "$signin" | sed -n 's/^folder=//p' | head -n 1)

cat <<EOF

  Your sync folder: $folder
  (vault $vault of account $account on $server)

EOF
if [ -n "$admin" ]; then
  cat <<EOF
  Change a file on the server side, as another device would:
    curl -X PUT --data-binary 'hello from the server' '$admin/files?vault=$vault&path=/hello.txt'
  and delete it there:
    curl -X DELETE '$admin/items?vault=$vault&path=/hello.txt'

EOF
fi
echo "  Logs: $logs. Ctrl-C stops everything."
echo

VX_TRACE_FILE=$logs/vxsyncctl.log setsid "$install/vxsyncctl" follow &
pids+=($!)
wait "${pids[-1]}" || true
