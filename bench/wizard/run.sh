#!/usr/bin/env bash
# Measures what the open setup wizard costs: the application's own CPU time
# and resident memory over a period (60 s by default) with the wizard window
# shown and a helper answering, and, separately, those of WebKit's processes
# (the web content and network processes the web view starts).
#
#   bench/wizard/run.sh [BUILD_DIR] [SECONDS] [--host]
#
# BUILD_DIR defaults to "build". With --host the wizard test host
# (tests/e2e/wizard/vw-wizard-host) stands in for the application, for builds
# whose application does not show the wizard. Runs in fresh network, PID and
# mount namespaces with a temporary HOME (needs root, like the isolated
# tests), on a private Xvfb display; everything it starts ends with it.
set -euo pipefail

build=build
secs=60
use_host=0
for arg in "$@"; do
  case "$arg" in
    --host) use_host=1 ;;
    ''|*[!0-9]*) build=$arg ;;
    *) secs=$arg ;;
  esac
done
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

if [ "${VW_ISOLATED:-}" != "1" ]; then
  exec "$source_dir/tests/support/isolate.sh" "$0" "$build" "$secs" $([ "$use_host" = 1 ] && echo --host)
fi

bundle="$build/Veldway.app"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A private display.
Xvfb -displayfd 1 -screen 0 1280x900x24 -nolisten tcp >"$HOME/xvfb.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$HOME/xvfb.out" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$HOME/xvfb.out")"
export NO_AT_BRIDGE=1

# A helper that answers on 8770.
"$bundle/Contents/Resources/bin/veldwayd" >"$HOME/helperd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -m 1 http://127.0.0.1:8770/status | grep -q veldway && break; sleep 0.1; done

if [ "$use_host" = 1 ]; then
  mkfifo "$HOME/wizard.fifo"
  "$build/tests/e2e/wizard/vw-wizard-host" "$bundle" "$HOME/wizard.fifo" /bin/true >"$HOME/app.log" 2>&1 &
else
  "$bundle/Contents/MacOS/Veldway" >"$HOME/app.log" 2>&1 &
fi
app=$!
pids+=($app)

# The wizard is up once the page has had its first state.
for _ in $(seq 300); do grep -q "Veldway wizard: state" "$HOME/app.log" && break; sleep 0.1; done
if ! grep -q "Veldway wizard: state" "$HOME/app.log"; then
  echo "the wizard did not come up; application log:" >&2
  cat "$HOME/app.log" >&2
  exit 1
fi
sleep 5  # let start-up settle

tck=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
children() {
  for s in /proc/[0-9]*/stat; do
    awk -v parent="$1" '$4 == parent {print $1}' "$s" 2>/dev/null || true
  done
}
webkit_pids() {
  for c in $(children "$app"); do
    case "$(cat "/proc/$c/comm" 2>/dev/null)" in WebKit*) echo "$c" ;; esac
  done
}
sum() { local t=0; for v in "$@"; do t=$((t + v)); done; echo "$t"; }

wk=$(webkit_pids | tr '\n' ' ')
app_cpu0=$(cpu_ticks "$app")
wk_cpu0=$(sum $(for p in $wk; do cpu_ticks "$p"; done))
app_rss_max=0
for _ in $(seq "$secs"); do
  sleep 1
  r=$(rss_kib "$app")
  [ "$r" -gt "$app_rss_max" ] && app_rss_max=$r
done
app_cpu1=$(cpu_ticks "$app")
wk_cpu1=$(sum $(for p in $wk; do cpu_ticks "$p"; done))
app_rss=$(rss_kib "$app")
wk_rss=$(sum $(for p in $wk; do rss_kib "$p"; done))

pct() { awk -v t="$1" -v hz="$tck" -v s="$secs" 'BEGIN {printf "%.3f", 100 * t / hz / s}'; }
echo "wizard open for ${secs} s, helper answering on 127.0.0.1:8770 ($( [ "$use_host" = 1 ] && echo "test host" || echo "Veldway.app"))"
printf "%-28s %12s %12s %14s\n" "process" "cpu seconds" "% of a core" "rss (MiB)"
printf "%-28s %12s %12s %14s\n" "application (pid $app)" \
  "$(awk -v t=$((app_cpu1 - app_cpu0)) -v hz="$tck" 'BEGIN {printf "%.2f", t / hz}')" \
  "$(pct $((app_cpu1 - app_cpu0)))" \
  "$(awk -v k="$app_rss" -v m="$app_rss_max" 'BEGIN {printf "%.1f (max %.1f)", k / 1024, m / 1024}')"
printf "%-28s %12s %12s %14s\n" "WebKit processes ($(echo $wk | wc -w))" \
  "$(awk -v t=$((wk_cpu1 - wk_cpu0)) -v hz="$tck" 'BEGIN {printf "%.2f", t / hz}')" \
  "$(pct $((wk_cpu1 - wk_cpu0)))" \
  "$(awk -v k="$wk_rss" 'BEGIN {printf "%.1f", k / 1024}')"
