#!/usr/bin/env bash
# REST throughput and latency of the gateway beside nginx serving the same JSON bytes.
# Usage: bench/rest.sh [build-dir]   (default: build). Needs wrk and nginx (make test-deps).
# Everything runs on loopback; both servers are started and stopped by this script.
set -euo pipefail

BUILD_DIR=${1:-build}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
# Optional CPU sets (taskset lists) keeping the servers and the load generator apart.
SERVER_CPUS=${SERVER_CPUS:-}
CLIENT_CPUS=${CLIENT_CPUS:-}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d)
GATEWAY_PID=""
NGINX_PID=""

cleanup() {
    [ -n "$GATEWAY_PID" ] && kill -TERM "$GATEWAY_PID" 2>/dev/null && wait "$GATEWAY_PID" 2>/dev/null || true
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The gateway runs from a copy of the build tree whose adb does nothing, so the benchmark never
# touches a real adb server; the beacon and upgrade check go to a closed loopback port.
mkdir -p "$WORK/gw/Resources/adb/Linux/1.0.41"
cp "$ROOT/$BUILD_DIR/telvane" "$WORK/gw/telvane"
cp -r "$ROOT/$BUILD_DIR/Resources/frontend" "$WORK/gw/Resources/"
cp "$ROOT/$BUILD_DIR/Resources/build_version.txt" "$WORK/gw/Resources/"
printf '#!/bin/sh\nexit 0\n' > "$WORK/gw/Resources/adb/Linux/1.0.41/adb"
chmod +x "$WORK/gw/Resources/adb/Linux/1.0.41/adb"

GW_PORT=$(free_port)
# taskset execs its command, so a background job's PID stays the server's own.
PIN_SERVER=()
PIN_CLIENT=()
[ -n "$SERVER_CPUS" ] && PIN_SERVER=(taskset -c "$SERVER_CPUS")
[ -n "$CLIENT_CPUS" ] && PIN_CLIENT=(taskset -c "$CLIENT_CPUS")

HOME="$WORK/home" TELVANE_USAGE_URL=http://127.0.0.1:9/usage TELVANE_VERSION_URL=https://127.0.0.1:9/v \
    "${PIN_SERVER[@]}" "$WORK/gw/telvane" --port "$GW_PORT" 2>"$WORK/gateway.log" &
GATEWAY_PID=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$GW_PORT/checkhealth" >/dev/null && break; sleep 0.1; done
IDLE_RSS_KB=$(awk '/VmHWM/ {print $2}' "/proc/$GATEWAY_PID/status")

NG_PORT=$(free_port)
mkdir -p "$WORK/nginx/www" "$WORK/nginx/tmp"
curl -s "http://127.0.0.1:$GW_PORT/checkhealth" > "$WORK/nginx/www/checkhealth"
curl -s "http://127.0.0.1:$GW_PORT/version" > "$WORK/nginx/www/version"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx/tmp;
    proxy_temp_path $WORK/nginx/tmp;
    fastcgi_temp_path $WORK/nginx/tmp;
    uwsgi_temp_path $WORK/nginx/tmp;
    scgi_temp_path $WORK/nginx/tmp;
    default_type application/json;
    server { listen 127.0.0.1:$NG_PORT; root $WORK/nginx/www; }
}
CONF
"${PIN_SERVER[@]}" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$NG_PORT/checkhealth" >/dev/null && break; sleep 0.1; done

# Prints "requests/s p99-ms" for one URL.
measure() {
    "${PIN_CLIENT[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$1" > "$WORK/wrk.out"
    local rps p99
    rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out")
    p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' "$WORK/wrk.out")
    echo "$rps $p99"
}

printf '%-12s %14s %10s %14s %10s %8s\n' route gateway_rps p99_ms nginx_rps p99_ms ratio
for route in checkhealth version; do
    read -r g_rps g_p99 < <(measure "http://127.0.0.1:$GW_PORT/$route")
    read -r n_rps n_p99 < <(measure "http://127.0.0.1:$NG_PORT/$route")
    ratio=$(awk -v a="$g_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}')
    printf '%-12s %14s %10s %14s %10s %8s\n' "/$route" "$g_rps" "$g_p99" "$n_rps" "$n_p99" "$ratio"
done
echo "gateway peak RSS when idle: $((IDLE_RSS_KB / 1024)) MiB ($IDLE_RSS_KB kB)"
echo "gateway peak RSS after load: $(awk '/VmHWM/ {print $2}' "/proc/$GATEWAY_PID/status") kB"
