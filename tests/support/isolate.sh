#!/usr/bin/env bash
# Runs a command in fresh network, PID and mount namespaces with loopback up,
# a private /tmp and a temporary HOME, so tests that bind the control ports or
# start daemons can run in parallel and leave nothing behind: when the command
# ends, the namespace's init exits and the kernel kills everything it started.
set -euo pipefail
if [ "${VW_ISOLATED:-}" = "1" ]; then
  ip link set lo up
  # A private /tmp: X servers and other tools keep lock files there whose
  # owner pids mean nothing across PID namespaces.
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  home=$(mktemp -d /tmp/vw-home.XXXXXX)
  # Helpers a test leaves behind (a web engine's own processes exit a moment
  # after their parent) would still write into the home while it is removed:
  # end everything else in the namespace first.
  trap 'if [ $$ -eq 1 ]; then kill -KILL -1 2>/dev/null || true; fi
        for attempt in 1 2 3 4 5; do rm -rf "$home" 2>/dev/null && break; sleep 0.2; done' EXIT
  export HOME="$home"
  export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
  "$@"
  exit $?
fi
# The private /tmp hides whatever lies under the real one.
for path in "${VW_BUILD_DIR:-}" "$1"; do
  case "$path" in
  /tmp/*)
    echo "isolate.sh: $path lies under /tmp, which isolated runs replace with a private folder; build outside /tmp" >&2
    exit 2
    ;;
  esac
done
export VW_ISOLATED=1
exec unshare --net --pid --fork --mount-proc --mount "$0" "$@"
