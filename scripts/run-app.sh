#!/usr/bin/env bash
# Starts the built application. Without a display it starts a virtual one
# (Xvfb) first and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
app=build/Veldway.app/Contents/MacOS/Veldway
[ -x "$app" ] || { echo "run-app: $app is missing; build first (cmake --build build)" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  display=:${VW_XVFB_DISPLAY:-77}
  echo "run-app: no display found; starting a virtual one (Xvfb $display). Take a screenshot with: DISPLAY=$display import -window root shot.png"
  Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi
"$app"
