#!/usr/bin/env bash
# veldwayd's GET /status under wrk, beside nginx serving the same JSON body as
# a static file, in the same run, at a few concurrency levels; veldwayd's
# resident memory idle and under load; how long it takes to stop.
#
#   bench/helperd/run.sh [BUILD_DIR]        (default: build)
#
# Environment: VW_BENCH_DURATION (per run, default 10s), VW_BENCH_LEVELS
# (connection counts, default "1 16 64 256"), VW_BENCH_THREADS (wrk threads,
# default 2). Loopback only; a private HOME and nginx prefix under a
# temporary folder; everything it starts is stopped on exit.
set -euo pipefail

build=${1:-build}
veldwayd=$build/Veldway.app/Contents/Resources/bin/veldwayd
duration=${VW_BENCH_DURATION:-10s}
levels=${VW_BENCH_LEVELS:-1 16 64 256}
threads=${VW_BENCH_THREADS:-2}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -x "$veldwayd" ] || { echo "run.sh: no $veldwayd; build first" >&2; exit 1; }

work=$(mktemp -d /tmp/vw-bench.XXXXXX)
chmod 755 "$work"  # nginx's workers may run as another user
daemon_pid=""
nginx_pid=""
sampler_pid=""
cleanup() {
  for pid in $sampler_pid $nginx_pid $daemon_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $sampler_pid $nginx_pid $daemon_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {  # first port from $1 that nothing listens on
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# veldwayd, with a HOME of its own.
mkdir -p "$work/home"
HOME="$work/home" XPC_SERVICE_NAME= "$veldwayd" 2>"$work/veldwayd.log" &
daemon_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on 127.0.0.1:' "$work/veldwayd.log" && break
  sleep 0.05
done
vport=$(sed -n 's/.*veldwayd: listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/veldwayd.log" | head -1)
[ -n "$vport" ] || { echo "run.sh: veldwayd did not start:" >&2; cat "$work/veldwayd.log" >&2; exit 1; }

# nginx with the same body as a static file.
mkdir -p "$work/www" "$work/nginx"
curl -s "http://127.0.0.1:$vport/status" >"$work/www/status.json"
chmod 644 "$work/www/status.json"
nport=$(free_port 18780)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    location = /status {
      default_type application/json;
      alias $work/www/status.json;
    }
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nport/status" && break
  sleep 0.05
done

echo "veldwayd $("$veldwayd" --version) on 127.0.0.1:$vport (one event thread), nginx $(nginx -v 2>&1 | sed 's/.*\///') on 127.0.0.1:$nport (one worker)"
echo "body: $(wc -c <"$work/www/status.json") bytes of JSON; wrk -t$threads -d$duration per run; $(nproc) CPUs shared by wrk and both servers"
idle_rss=$(rss_kb "$daemon_pid")

# Peak resident memory of veldwayd while wrk runs against it.
echo 0 >"$work/peak"
( peak=0
  while kill -0 "$daemon_pid" 2>/dev/null; do
    now=$(rss_kb "$daemon_pid" 2>/dev/null || echo 0)
    if [ "${now:-0}" -gt "$peak" ]; then peak=$now; echo "$peak" >"$work/peak"; fi
    sleep 0.1
  done ) &
sampler_pid=$!

# "Requests/sec" and the latency average, 50th and 99th percentile.
measure() {
  local t=$(( $2 < threads ? $2 : threads ))  # wrk needs a connection per thread
  wrk -t"$t" -c"$2" -d"$duration" --latency "http://127.0.0.1:$1/status" >"$work/wrk.out" 2>&1 || true
  local rps avg p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  avg=$(awk '$1 == "Latency" && NF >= 4 {print $2; exit}' "$work/wrk.out")
  p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' "$work/wrk.out")
  echo "${rps:-0} ${avg:--} ${p50:--} ${p99:--} ${errors}"
}

printf '\n%-6s | %-38s | %-38s | %s\n' "conns" "veldwayd req/s (avg / p50 / p99)" "nginx req/s (avg / p50 / p99)" "ratio"
for c in $levels; do
  read -r vr va v50 v99 verr <<<"$(measure "$vport" "$c")"
  read -r nr na n50 n99 nerr <<<"$(measure "$nport" "$c")"
  ratio=$(awk -v a="$vr" -v b="$nr" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '%-6s | %10s (%s / %s / %s) | %10s (%s / %s / %s) | %s\n' "$c" "$vr" "$va" "$v50" "$v99" "$nr" "$na" "$n50" "$n99" "$ratio"
  [ -z "$verr" ] || echo "       veldwayd: $verr"
  [ -z "$nerr" ] || echo "       nginx: $nerr"
done

kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""
peak_rss=$(cat "$work/peak")
after_rss=$(rss_kb "$daemon_pid")
echo
echo "veldwayd resident memory (VmRSS): idle ${idle_rss} kB, peak under load ${peak_rss} kB, after load ${after_rss} kB"

start=$(date +%s%N)
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
end=$(date +%s%N)
daemon_pid=""
echo "veldwayd stopped $(( (end - start) / 1000000 )) ms after SIGTERM"
