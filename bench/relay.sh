#!/usr/bin/env bash
# Throughput of the port relay (PortForwarder, run by the relay_bench driver) beside `socat -b2048`
# doing the same relay, for one connection, for 8 (the most from one peer address) and for
# CONNECTIONS at once (from several addresses, 8 each), and the gateway's REST p99 while the relays
# run. RELAY_PATH=copy runs the relay's fallback (read and write) instead of splice.
# Usage: bench/relay.sh [build-dir]   (default: build; relay_bench and telvane are built first
# unless SKIP_BUILD=1).
# Needs root: everything runs inside a network namespace of its own (tv-relaybench-<pid>), whose
# loopback interface holds all the addresses used (127.0.0.1 and 10.213.254.1/32); the host's own
# interfaces are never touched. Started programs are ended by PID, the namespace is deleted.
set -euo pipefail

BUILD_DIR=${1:-build}
BYTES=${BYTES:-1073741824}       # each way, per connection
CONNECTIONS=${CONNECTIONS:-20}
ROUNDS=${ROUNDS:-2}              # each round runs every relay once, in turn
WRK_CONNECTIONS=${WRK_CONNECTIONS:-4}
WRK_SECONDS=${WRK_SECONDS:-10}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $BUILD_DIR == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
NS="tv-relaybench-$$"
ADDRESS=10.213.254.1
IN=(ip netns exec "$NS")
WORK=$(mktemp -d)
PIDS=()

cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    ip netns delete "$NS" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

forget_pid() {
    local keep=() pid
    for pid in "${PIDS[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
    PIDS=("${keep[@]}")
}

# SKIP_BUILD=1 runs the binaries as they are.
[ "${SKIP_BUILD:-0}" = 1 ] || cmake --build "$BUILD_DIR" --target relay_bench telvane >/dev/null
DRIVER="$BUILD_DIR/bench/relay_bench"
TICKS=$(getconf CLK_TCK)

ip netns add "$NS"
ip -n "$NS" link set lo up
# A local address that is not a loopback one: the relay listens there, as at a host's network
# address, and passes connections on to localhost.
ip -n "$NS" addr add "$ADDRESS/32" dev lo

PORT=41000

# Waits until something listens at ADDRESS:port inside the namespace.
wait_listening() {
    for _ in $(seq 100); do
        "${IN[@]}" bash -c "exec 3<>/dev/tcp/$ADDRESS/$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens at $ADDRESS:$1" >&2
    return 1
}

# CPU seconds (user+system, with reaped children) of a running process.
cpu_of() {
    awk -v t="$TICKS" '{ printf "%.2f", ($14 + $15 + $16 + $17) / t }' "/proc/$1/stat"
}

RELAY_PID=""
# Starts one relay at ADDRESS:PORT to localhost:PORT: `telvane` (PortForwarder) or `socat`.
start_relay() {
    PORT=$((PORT + 1))
    if [ "$1" = telvane ]; then
        "${IN[@]}" "$DRIVER" relay "$ADDRESS" "$PORT" "${RELAY_PATH:-splice}" > "$WORK/relay.out" 2>&1 &
    else
        "${IN[@]}" socat -b2048 "TCP4-LISTEN:$PORT,bind=$ADDRESS,reuseaddr,fork,backlog=128" \
            "TCP4:localhost:$PORT" 2> "$WORK/relay.out" &
    fi
    RELAY_PID=$!
    PIDS+=("$RELAY_PID")
    wait_listening "$PORT"
}

# Stops the relay; prints its CPU seconds and, for telvane, the p99 lateness in ms of a 10 ms timer
# on the relay's loop (the wait of the loop's other work).
stop_relay() {
    local cpu
    if [ "$1" = telvane ]; then
        kill -TERM "$RELAY_PID"
        # Called in a subshell (`< <(stop_relay ...)`), where `wait` cannot wait for the relay: its
        # last line is awaited instead.
        for _ in $(seq 200); do
            grep -q '^cpu_user' "$WORK/relay.out" && break
            sleep 0.05
        done
        cpu=$(awk '/^cpu_user/ { printf "%.2f %s", $2 + $4, $6 }' "$WORK/relay.out")
    else
        sleep 0.2  # socat reaps its children
        cpu=$(cpu_of "$RELAY_PID")
        kill -TERM "$RELAY_PID"
        wait "$RELAY_PID" 2>/dev/null || true
        cpu="$cpu -"
    fi
    forget_pid "$RELAY_PID"
    echo "$cpu"
}

# One load run: prints "wall median slowest".
load() {
    "${IN[@]}" "$DRIVER" load "$1" "$PORT" "$2" "$BYTES" |
        awk '{ print $6, $8, $10 }'
}

# The gateway, from a copy of the build tree whose adb does nothing, inside the namespace.
mkdir -p "$WORK/gw/Resources/adb/Linux/1.0.41"
cp "$BUILD_DIR/telvane" "$WORK/gw/telvane"
cp -r "$BUILD_DIR/Resources/frontend" "$WORK/gw/Resources/"
cp "$BUILD_DIR/Resources/build_version.txt" "$WORK/gw/Resources/"
printf '#!/bin/sh\nexit 0\n' > "$WORK/gw/Resources/adb/Linux/1.0.41/adb"
chmod +x "$WORK/gw/Resources/adb/Linux/1.0.41/adb"
GW_PORT=40999
HOME="$WORK/home" TELVANE_USAGE_URL=http://127.0.0.1:9/usage TELVANE_VERSION_URL=https://127.0.0.1:9/v \
    "${IN[@]}" "$WORK/gw/telvane" --port "$GW_PORT" 2> "$WORK/gateway.log" &
GATEWAY_PID=$!
PIDS+=("$GATEWAY_PID")
for _ in $(seq 100); do
    "${IN[@]}" curl -sf "http://127.0.0.1:$GW_PORT/checkhealth" >/dev/null && break
    sleep 0.1
done

# p99 in ms of GET /checkhealth over WRK_SECONDS.
rest_p99() {
    "${IN[@]}" wrk -t1 -c"$WRK_CONNECTIONS" -d"${WRK_SECONDS}s" --latency "http://127.0.0.1:$GW_PORT/checkhealth" |
        awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v = v / 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v = v * 1000 }; printf "%.2f", v }'
}

MIB=$(awk -v b="$BYTES" 'BEGIN { printf "%.0f", b / 1048576 }')
echo "bytes each way per connection: $MIB MiB; $(nproc) CPUs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "REST /checkhealth p99 with nothing else running: $(rest_p99) ms (wrk -c$WRK_CONNECTIONS)"
FORMAT='%-6s %-8s %5s %9s %14s %9s %9s %14s %12s %12s\n'
printf "$FORMAT" round relay conns wall_s MiB/s_each_way per_conn cpu_s cpu_s/GiB_way loop_p99_ms rest_p99_ms
for round in $(seq "$ROUNDS"); do
    # The floor: the driver's two ends connected directly over loopback, no relay.
    PORT=$((PORT + 1))
    read -r wall _ _ < <(load 127.0.0.1 1)
    printf "$FORMAT" "$round" direct 1 "$wall" "$(awk -v m="$MIB" -v w="$wall" 'BEGIN { printf "%.0f", m / w }')" \
        - - - - -
    for relay in telvane socat; do
        for conns in 1 8 "$CONNECTIONS"; do
            start_relay "$relay"
            p99=-
            if [ "$conns" -gt 1 ]; then
                (sleep 2; rest_p99 > "$WORK/p99") &
                P99_PID=$!
            fi
            read -r wall median slowest < <(load "$ADDRESS" "$conns")
            if [ "$conns" -gt 1 ]; then
                wait "$P99_PID"
                p99=$(cat "$WORK/p99")
            fi
            read -r cpu loop_p99 < <(stop_relay "$relay")
            each_way=$(awk -v m="$MIB" -v n="$conns" -v w="$wall" 'BEGIN { printf "%.0f", m * n / w }')
            per_conn=$(awk -v m="$MIB" -v w="$median" 'BEGIN { printf "%.0f", m / w }')
            per_gib=$(awk -v c="$cpu" -v m="$MIB" -v n="$conns" 'BEGIN { printf "%.2f", c / (m * n / 1024) }')
            printf "$FORMAT" "$round" "$relay" "$conns" "$wall" "$each_way" "$per_conn" "$cpu" "$per_gib" "$loop_p99" "$p99"
        done
    done
done
