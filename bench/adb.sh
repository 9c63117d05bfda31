#!/usr/bin/env bash
# Wall time of one adb operation made through AdbInterface (the adb_bench driver) beside the same
# adb command run directly from this shell, the floor, against one simulated phone.
# Usage: bench/adb.sh [build-dir]   (default: build; the adb_bench target is built first).
# RUNS (default 50) runs of each side and operation, split into ROUNDS (default 5) that alternate
# the two sides, so that a change in the machine's load reaches both alike.
# Everything runs on loopback: the script starts its own adb server on a free port and its own
# simulator, and stops both.
set -euo pipefail
export LC_ALL=C  # EPOCHREALTIME with a decimal point

BUILD_DIR=${1:-build}
RUNS=${RUNS:-50}
ROUNDS=${ROUNDS:-5}
WARMUP=${WARMUP:-3}
ADB=${ADB:-/usr/lib/android-sdk/platform-tools/adb}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $BUILD_DIR == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
WORK=$(mktemp -d)
SIM_PID=""
ADB_PORT=""

cleanup() {
    if [ -n "$SIM_PID" ]; then
        kill -TERM "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
    fi
    if [ -n "$ADB_PORT" ]; then "$ADB" -P "$ADB_PORT" kill-server >/dev/null 2>&1 || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

cmake --build "$BUILD_DIR" --target adb_bench >/dev/null
DRIVER="$BUILD_DIR/bench/adb_bench"

# The adb server and its key files belong to this run alone.
ADB_PORT=$(free_port)
export HOME="$WORK/home" ANDROID_ADB_SERVER_PORT="$ADB_PORT"
mkdir -p "$HOME"
"$ADB" start-server >/dev/null 2>&1
python3 "$ROOT/tools/device-sim/device_sim.py" --devices 1 --connect --ready-file "$WORK/sim.json" \
    >/dev/null 2>"$WORK/sim.log" &
SIM_PID=$!
for _ in $(seq 100); do [ -s "$WORK/sim.json" ] && break; sleep 0.1; done
SERIAL=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["devices"][0]["serial"])' "$WORK/sim.json")

# The direct run of one operation, its output written to a file. (Reading it through a command
# substitution would cost this shell a fork of its own per run, which is not adb's time.)
direct_once() {
    case $1 in
        get_prop) "$ADB" -P "$ADB_PORT" -s "$SERIAL" shell getprop ro.build.version.sdk >"$WORK/out" 2>&1 ;;
        get_devices) "$ADB" -P "$ADB_PORT" devices >"$WORK/out" 2>&1 ;;
    esac
}

# Checks the output of the last direct run as the driver checks its answers, so that a failing adb
# cannot pass for a fast one.
direct_check() {
    local output
    output=$(<"$WORK/out")
    case $1 in
        get_prop) [ -n "$output" ] ;;
        get_devices) [[ $output == *"$SERIAL"$'\t'device* ]] ;;
    esac || { echo "adb $1 failed: $output" >&2; exit 1; }
}

# Prints the milliseconds of each of $2 direct runs of operation $1. The clock readings are kept
# and converted after the last run, so that nothing but adb runs between two readings.
direct_runs() {
    local start end times=()
    for ((i = 0; i < $2; i++)); do
        start=$EPOCHREALTIME
        direct_once "$1"
        end=$EPOCHREALTIME
        direct_check "$1"
        times+=("$start $end")
    done
    printf '%s\n' "${times[@]}" | awk '{printf "%.3f\n", ($2 - $1) * 1000}'
}

median() { sort -n "$1" | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

per_round=$(((RUNS + ROUNDS - 1) / ROUNDS))
printf '%-12s %14s %14s %10s   (%s runs each, device %s)\n' operation interface_ms direct_ms ratio \
    "$((per_round * ROUNDS))" "$SERIAL"
for operation in get_prop get_devices; do
    : >"$WORK/$operation.direct"
    : >"$WORK/$operation.interface"
    direct_runs "$operation" "$WARMUP" >/dev/null
    "$DRIVER" "$ADB" "$SERIAL" "$operation" "$WARMUP" "$WORK/adb_bench.log" >/dev/null
    for ((round = 0; round < ROUNDS; round++)); do
        direct_runs "$operation" "$per_round" >>"$WORK/$operation.direct"
        "$DRIVER" "$ADB" "$SERIAL" "$operation" "$per_round" "$WORK/adb_bench.log" >>"$WORK/$operation.interface"
    done
    interface=$(median "$WORK/$operation.interface")
    direct=$(median "$WORK/$operation.direct")
    ratio=$(awk -v a="$interface" -v b="$direct" 'BEGIN {printf "%.3f", a / b}')
    printf '%-12s %14.2f %14.2f %10s\n' "$operation" "$interface" "$direct" "$ratio"
done
