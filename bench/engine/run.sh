#!/usr/bin/env bash
# veldwayd's engine beside tinyproxy, haproxy and a direct transfer, in one run:
#   - bulk CONNECT throughput (curl downloading through a tunnel), beside
#     haproxy relaying the same download in TCP mode (the floor for moving
#     bytes between two sockets),
#   - small requests per second through the proxy, keep-alive off and on (wrk),
#     beside haproxy in HTTP mode in front of the same origin, and the CPU time
#     each proxy spends per request (steadier than the rate on a shared
#     machine),
#   - the latency a proxy adds, p50 and p99 (wrk, one connection),
#   - how long the helper's control port takes to answer /status (p50, p99)
#     while the engine is saturated with keep-alive-off requests,
#   - resident memory at 1000 idle tunnels and after they close,
# each also with a provider in the chain (a chosen site whose provider is
# tinyproxy: client -> engine -> tinyproxy -> origin).
#
#   bench/engine/run.sh [BUILD_DIR]        (default: build; needs root)
#
# Environment: VW_BENCH_DURATION (seconds per wrk run, default 5),
# VW_BENCH_BULK_MB (size of one bulk transfer, default 1024: shorter ones end
# before the connections reach their full windows), VW_BENCH_ROUNDS
# (bulk transfers per path, best kept, default 3), VW_BENCH_CONNS (wrk
# connections, default 32), VW_BENCH_TUNNELS (default 1000).
#
# Everything runs in fresh network, PID and mount namespaces made here: the
# origin (nginx) in a namespace of its own behind a veth pair (the engine
# refuses loopback destinations), the client, veldwayd, tinyproxy and haproxy
# beside it. Every step has a deadline; when the script
# ends, its PID namespace ends and takes everything it started with it.
set -euo pipefail

if [ "${VW_BENCH_INSIDE:-}" != "1" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root (it makes network namespaces)" >&2; exit 1; }
  build=$(realpath "${1:-build}")
  case "$build" in /tmp/*) echo "run.sh: $build lies under /tmp, which this run replaces; build outside /tmp" >&2; exit 2 ;; esac
  export VW_BENCH_INSIDE=1
  exec timeout --kill-after=10 900 unshare --net --pid --fork --mount-proc --mount "$(realpath "$0")" "$build"
fi

build=$1
veldwayd=$build/Veldway.app/Contents/Resources/bin/veldwayd
duration=${VW_BENCH_DURATION:-5}
bulk_mb=${VW_BENCH_BULK_MB:-1024}
rounds=${VW_BENCH_ROUNDS:-3}
conns=${VW_BENCH_CONNS:-32}
tunnels=${VW_BENCH_TUNNELS:-1000}

for tool in wrk nginx curl tinyproxy haproxy ip nsenter; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -x "$veldwayd" ] || { echo "run.sh: no $veldwayd; build first" >&2; exit 1; }

ulimit -n 65536 2>/dev/null || ulimit -n 8192
ip link set lo up
mount -t tmpfs -o mode=1777 tmpfs /tmp
work=$(mktemp -d /tmp/vw-engine-bench.XXXXXX)
chmod 755 "$work"

host=10.200.0.1 origin=10.200.0.2 tp=10.200.0.11 ha=10.200.0.13
unshare --net sleep infinity &
world=$!
for _ in $(seq 200); do
  [ "$(readlink /proc/$world/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.05
done
ip link add vwhost0 type veth peer name vwworld0 netns "$world"
ip addr add $host/24 dev vwhost0
ip addr add $tp/24 dev vwhost0
ip addr add $ha/24 dev vwhost0
ip link set vwhost0 up
nsenter --net=/proc/$world/ns/net sh -c "ip link set lo up && ip addr add $origin/24 dev vwworld0 && ip link set vwworld0 up"
printf '127.0.0.1 localhost\n%s bench.test chain.test\n' "$origin" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

wait_port() {  # address port: waits up to 20 s for it to accept connections
  for _ in $(seq 400); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "run.sh: nothing listens on $1:$2" >&2
  return 1
}

# The origin: a bulk file and a small one.
mkdir -p "$work/www"
head -c $((bulk_mb * 1024 * 1024)) /dev/zero >"$work/www/bulk"
head -c 512 /dev/zero | tr '\0' 'x' >"$work/www/small"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile 65536;
daemon off;
user root;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 16384; }
http {
  access_log $work/access.log;
  sendfile on;
  keepalive_requests 1000000;
  client_header_timeout 300s;
  server {
    listen 80;
    root $work/www;
    location = /whoami { access_log off; default_type text/plain; return 200 "\$remote_addr\n"; }
  }
}
CONF
nsenter --net=/proc/$world/ns/net nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" &
wait_port $origin 80

# tinyproxy: a proxy of its own and the engine's provider.
cat >"$work/tinyproxy.conf" <<CONF
Port 3128
Listen $tp
Bind $tp
Timeout 300
MaxClients 4096
LogLevel Error
LogFile "$work/tinyproxy.log"
User root
Group root
CONF
tinyproxy -d -c "$work/tinyproxy.conf" &
tinyproxy_pid=$!
wait_port $tp 3128

# haproxy on every core: in TCP mode it relays a connection to the origin
# (what a CONNECT tunnel does once it stands), in HTTP mode it is a reverse
# proxy in front of the origin (parsing and forwarding each request, keeping
# its connections to the origin).
cat >"$work/haproxy.cfg" <<CONF
global
  nbthread $(nproc)
  maxconn 2000
defaults
  timeout connect 10s
  timeout client 300s
  timeout server 300s
listen relay
  mode tcp
  bind $ha:9001
  server origin $origin:80
listen reverse
  mode http
  bind $ha:9002
  http-reuse always
  server origin $origin:80
CONF
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
haproxy_pid=$!
wait_port $ha 9001 && wait_port $ha 9002 || { cat "$work/haproxy.log" >&2; exit 1; }

# veldwayd with a HOME of its own; chain.test is a chosen site whose provider
# is tinyproxy, bench.test is not chosen.
mkdir -p -m 700 "$work/home/.veldway"
printf '{"providers":[{"id":"bench-tp","name":"tinyproxy","cc":"nl","proxy":"%s:3128"}]}\n' $tp >"$work/home/.veldway/providers.json"
chmod 600 "$work/home/.veldway/providers.json"
HOME="$work/home" XPC_SERVICE_NAME= "$veldwayd" 2>"$work/veldwayd.log" &
daemon_pid=$!
for _ in $(seq 400); do
  grep -q 'listening on 127.0.0.1:' "$work/veldwayd.log" && break
  sleep 0.05
done
cport=$(sed -n 's/.*veldwayd: listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/veldwayd.log" | head -1)
[ -n "$cport" ] || { echo "run.sh: veldwayd did not start:" >&2; cat "$work/veldwayd.log" >&2; exit 1; }
control() { curl -sS --max-time 30 -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$cport$1"; }
control /add '{"domain":"chain.test","cc":"nl","provider":"bench-tp"}' >/dev/null
control /up '{}' >"$work/up.json"
eport=$(sed -n 's/.*"proxyPort":\([0-9]*\).*/\1/p' "$work/up.json")
[ -n "$eport" ] || { echo "run.sh: the engine did not come up: $(cat "$work/up.json")" >&2; exit 1; }

engine=127.0.0.1:$eport
tinyproxy=$tp:3128
haproxy_tcp=$ha:9001 haproxy_http=$ha:9002
seen=$(curl -sS --max-time 30 -x "http://$engine" http://chain.test/whoami || echo "no answer")
chain_note=""
[ "$seen" = "$tp" ] || chain_note="  (!) the origin saw chain.test come from $seen, not from tinyproxy ($tp): the engine did not use the provider"

echo "veldwayd $("$veldwayd" --version) engine on $engine; tinyproxy $(tinyproxy -v | awk '{print $2}') on $tinyproxy; haproxy $(haproxy -v | awk 'NR == 1 {print $3}') on $haproxy_tcp (TCP) and $haproxy_http (HTTP); nginx origin on $origin:80 behind a veth pair"
echo "$(nproc) CPUs shared by client, proxies and origin; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "$chain_note" ] || echo "$chain_note"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# --- Bulk CONNECT throughput: best of $rounds transfers, paths interleaved.
bulk() {  # proxy-or-empty host [address]: MB/s of one transfer (from address instead of host when given)
  local args=(-sS --max-time 120 -o /dev/null -w '%{speed_download}')
  if [ -n "$1" ]; then args+=(-p -x "http://$1"); else args+=(--noproxy '*'); fi
  [ -n "${3:-}" ] && args+=(-H "Host: $2")
  curl "${args[@]}" "http://${3:-$2}/bulk" 2>/dev/null | awk '{printf "%.0f", $1 / 1e6}' || echo 0
}
# CPU time (user + system, clock ticks) a process has used: on a shared,
# loaded machine the CPU each proxy spends per byte is steadier than the
# wall-clock rate, so both are shown.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tick_ms=$((1000 / $(getconf CLK_TCK)))
declare -A best=() cpu=()
for _ in $(seq "$rounds"); do
  for path in direct haproxy tinyproxy engine chain; do
    e0=$(cpu_ticks "$daemon_pid") t0=$(cpu_ticks "$tinyproxy_pid") h0=$(cpu_ticks "$haproxy_pid")
    case $path in
      direct) v=$(bulk "" bench.test) ;;
      haproxy) v=$(bulk "" bench.test "$haproxy_tcp") ;;
      tinyproxy) v=$(bulk "$tinyproxy" bench.test) ;;
      engine) v=$(bulk "$engine" bench.test) ;;
      chain) v=$(bulk "$engine" chain.test) ;;
    esac
    cpu[$path.engine]=$(( ${cpu[$path.engine]:-0} + $(cpu_ticks "$daemon_pid") - e0 ))
    cpu[$path.tinyproxy]=$(( ${cpu[$path.tinyproxy]:-0} + $(cpu_ticks "$tinyproxy_pid") - t0 ))
    cpu[$path.haproxy]=$(( ${cpu[$path.haproxy]:-0} + $(cpu_ticks "$haproxy_pid") - h0 ))
    [ "${v:-0}" -gt "${best[$path]:-0}" ] && best[$path]=$v
  done
done
per_gb() { awk -v t="$1" -v ms="$tick_ms" -v mb="$((bulk_mb * rounds))" 'BEGIN { printf "%.0f", t * ms * 1024 / mb }'; }
echo
echo "Bulk CONNECT download of $bulk_mb MB, best of $rounds (MB/s), and the proxy's own CPU time per GB relayed:"
printf '  direct %s | haproxy TCP relay %s | tinyproxy %s | engine %s (%s x direct, goal >= 0.8; %s x haproxy TCP, goal >= 1.2; %s x tinyproxy) | engine -> tinyproxy %s (%s x tinyproxy alone)\n' \
  "${best[direct]}" "${best[haproxy]}" "${best[tinyproxy]}" "${best[engine]}" "$(ratio "${best[engine]}" "${best[direct]}")" \
  "$(ratio "${best[engine]}" "${best[haproxy]}")" "$(ratio "${best[engine]}" "${best[tinyproxy]}")" \
  "${best[chain]}" "$(ratio "${best[chain]}" "${best[tinyproxy]}")"
printf '  CPU ms/GB: haproxy TCP %s | tinyproxy %s | engine %s (%s x haproxy TCP, %s x tinyproxy) | engine -> tinyproxy: engine %s + tinyproxy %s\n' \
  "$(per_gb "${cpu[haproxy.haproxy]}")" "$(per_gb "${cpu[tinyproxy.tinyproxy]}")" "$(per_gb "${cpu[engine.engine]}")" \
  "$(ratio "${cpu[engine.engine]}" "${cpu[haproxy.haproxy]}")" "$(ratio "${cpu[engine.engine]}" "${cpu[tinyproxy.tinyproxy]}")" \
  "$(per_gb "${cpu[chain.engine]}")" "$(per_gb "${cpu[chain.tinyproxy]}")"

# --- Small requests through the proxy (absolute-form) with wrk.
cat >"$work/absolute.lua" <<'LUA'
local host = os.getenv("VW_HOST")
local close = os.getenv("VW_CLOSE") == "1"
wrk.path = os.getenv("VW_ABSOLUTE") == "1" and ("http://" .. host .. "/small") or "/small"
wrk.headers["Host"] = host
if close then wrk.headers["Connection"] = "close" end
LUA
wrkrun() {  # target host close(0/1) conns: "req/s p50 p99 errors"
  local target=$1 h=$2 close=$3 c=$4 absolute=1 t=2
  # The origin itself and haproxy in front of it take origin-form requests.
  [ "$target" = "$origin:80" ] || [ "$target" = "$haproxy_http" ] && absolute=0
  [ "$c" -lt 2 ] && t=1
  VW_HOST=$h VW_CLOSE=$close VW_ABSOLUTE=$absolute timeout 60 \
    wrk -t$t -c"$c" -d"${duration}s" --timeout 10s --latency -s "$work/absolute.lua" "http://$target/" >"$work/wrk.out" 2>&1 || true
  local rps p50 p99 errors
  awk '/requests in/ {print $1}' "$work/wrk.out" >"$work/wrk.count"
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$work/wrk.out")
  p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  errors=$(awk '/Non-2xx|Socket errors/ {gsub(/^ +/, ""); printf "%s; ", $0}' "$work/wrk.out")
  echo "${rps:-0} ${p50:--} ${p99:--} ${errors}"
}
# /status on the control port, one new connection each, at most 100 a second
# while wrk saturates the engine with keep-alive-off requests: "p50 p99 count"
# in ms. A separate wrk run, so that the prober's own CPU does not count in
# the figures above.
status_latency() {
  local n=$((duration * 100)) urls=()
  for _ in $(seq "$n"); do urls+=(-o /dev/null "http://127.0.0.1:$cport/status"); done
  VW_HOST=bench.test VW_CLOSE=1 VW_ABSOLUTE=1 timeout 60 \
    wrk -t2 -c"$conns" -d"$((duration + 2))s" --timeout 10s -s "$work/absolute.lua" "http://$engine/" >/dev/null 2>&1 &
  local load=$!
  sleep 1
  timeout 60 curl -sS --max-time 10 --rate 100/s -H 'Connection: close' -w '%{http_code} %{time_total}\n' \
    "${urls[@]}" >"$work/status.times" 2>/dev/null || true
  wait "$load" || true
  awk '$1 == 200 {print $2 * 1000}' "$work/status.times" | sort -n | awk '
    { v[NR] = $1 }
    END { if (NR == 0) { print "- - 0"; exit }
          i50 = int(NR * 0.50 + 0.5); i99 = int(NR * 0.99 + 0.5)
          if (i50 < 1) i50 = 1; if (i99 < 1) i99 = 1; if (i99 > NR) i99 = NR
          printf "%.2f %.2f %d\n", v[i50], v[i99], NR }'
}
target_of() { case $1 in direct) echo "$origin:80 bench.test" ;; haproxy) echo "$haproxy_http bench.test" ;; tinyproxy) echo "$tinyproxy bench.test" ;; engine) echo "$engine bench.test" ;; chain) echo "$engine chain.test" ;; esac; }

echo
echo "Small requests (512-byte body), wrk -c$conns for ${duration}s (requests/s), and the proxy's own CPU time per request:"
declare -A rps=() us=()
per_request() { awk -v t="$1" -v ms="$tick_ms" -v n="$2" 'BEGIN { if (n > 0) printf "%.0f", t * ms * 1000 / n; else print "-" }'; }
for close in 1 0; do
  line="  keep-alive $([ $close = 1 ] && echo off || echo on ):"
  for path in direct haproxy tinyproxy engine chain; do
    read -r t h <<<"$(target_of $path)"
    e0=$(cpu_ticks "$daemon_pid") t0=$(cpu_ticks "$tinyproxy_pid") h0=$(cpu_ticks "$haproxy_pid")
    read -r r _ _ errs <<<"$(wrkrun "$t" "$h" "$close" "$conns")"
    n=$(cat "$work/wrk.count")
    us[$path$close.engine]=$(per_request $(( $(cpu_ticks "$daemon_pid") - e0 )) "${n:-0}")
    us[$path$close.tinyproxy]=$(per_request $(( $(cpu_ticks "$tinyproxy_pid") - t0 )) "${n:-0}")
    us[$path$close.haproxy]=$(per_request $(( $(cpu_ticks "$haproxy_pid") - h0 )) "${n:-0}")
    rps[$path$close]=$r
    line+=" $path $r${errs:+ ($errs)} |"
  done
  echo "$line"
  goals="goal >= 4"
  [ $close = 1 ] && goals="goal >= 2; $(ratio "${rps[engine$close]}" "${rps[haproxy$close]}") x haproxy HTTP, goal >= 1"
  echo "    engine $(ratio "${rps[engine$close]}" "${rps[tinyproxy$close]}") x tinyproxy ($goals), $(ratio "${rps[engine$close]}" "${rps[direct$close]}") x direct; engine -> tinyproxy $(ratio "${rps[chain$close]}" "${rps[tinyproxy$close]}") x tinyproxy alone"
  echo "    CPU us/request: haproxy HTTP ${us[haproxy$close.haproxy]} | tinyproxy ${us[tinyproxy$close.tinyproxy]} | engine ${us[engine$close.engine]} ($(ratio "${us[engine$close.engine]}" "${us[haproxy$close.haproxy]}") x haproxy, $(ratio "${us[engine$close.engine]}" "${us[tinyproxy$close.tinyproxy]}") x tinyproxy) | engine -> tinyproxy: engine ${us[chain$close.engine]} + tinyproxy ${us[chain$close.tinyproxy]}"
  if [ $close = 1 ]; then
    read -r s50 s99 sn <<<"$(status_latency)"
    echo "    /status on the control port while this load saturates the engine: p50 $s50 ms, p99 $s99 ms of $sn answers (goal: p99 <= 5 ms)"
  fi
done

echo "    (wrk counts a proxy closing a connection it asked to keep as a read error; the requests before it count)"
echo
echo "Latency of one request on a new connection, one client, ${duration}s (p50 / p99; added = minus direct):"
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1e6; else print 0 }'; }
read -r _ d50 d99 _ <<<"$(wrkrun "$origin:80" bench.test 1 1)"
echo "  direct: $d50 / $d99"
for path in haproxy tinyproxy engine chain; do
  read -r t h <<<"$(target_of $path)"
  read -r _ p50 p99 errs <<<"$(wrkrun "$t" "$h" 1 1)"
  printf '  %-9s: %s / %s, added %s us / %s us%s\n' "$path" "$p50" "$p99" \
    "$(awk -v a="$(to_us "$p50")" -v b="$(to_us "$d50")" 'BEGIN { printf "%.0f", a - b }')" \
    "$(awk -v a="$(to_us "$p99")" -v b="$(to_us "$d99")" 'BEGIN { printf "%.0f", a - b }')" "${errs:+ ($errs)}"
done

# --- Resident memory at $tunnels idle tunnels and after they close (tinyproxy
# alone before the chain, which also opens its tunnels through tinyproxy).
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
tunnel_memory() {  # proxy-address proxy-port host pid: "before at-peak after opened"
  local before opened=0 at after fd line
  local -a open_fds=()
  before=$(rss_kb "$4")
  for _ in $(seq "$tunnels"); do
    exec {fd}<>"/dev/tcp/$1/$2" || break
    printf 'CONNECT %s:80 HTTP/1.1\r\nHost: %s:80\r\n\r\n' "$3" "$3" >&$fd
    open_fds+=("$fd")
  done
  for fd in "${open_fds[@]}"; do
    if read -r -t 30 line <&"$fd" && [[ $line == HTTP/1.?\ 200* ]]; then opened=$((opened + 1)); fi
  done
  at=$(rss_kb "$4")
  for fd in "${open_fds[@]}"; do exec {fd}>&-; done
  # Bounded wait until the proxy has let go of the connections.
  for _ in $(seq 200); do
    [ "$(fds "$4")" -lt 100 ] && break
    sleep 0.05
  done
  sleep 1
  after=$(rss_kb "$4")
  echo "$before $at $after $opened"
}
echo
echo "Resident memory (VmRSS, kB) at $tunnels idle tunnels to the origin and after they close:"
read -r b a f n <<<"$(tunnel_memory 127.0.0.1 "$eport" bench.test "$daemon_pid")"
echo "  engine:             before $b, with $n tunnels open $a ($(( (a - b) * 1024 / (n > 0 ? n : 1) )) bytes each; goal <= 12288 kB), after $f"
read -r b a f n <<<"$(tunnel_memory $tp 3128 bench.test "$tinyproxy_pid")"
echo "  tinyproxy:          before $b, with $n tunnels open $a, after $f"
read -r b a f n <<<"$(tunnel_memory 127.0.0.1 "$eport" chain.test "$daemon_pid")"
echo "  engine -> tinyproxy: before $b, with $n tunnels open $a, after $f"

echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
