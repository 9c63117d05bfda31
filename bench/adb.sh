#!/usr/bin/env bash
# Wall time and CPU time of one adb operation made through AdbInterface (the adb_bench driver)
# beside the same adb command run directly from this shell, against one simulated phone; with
# BEFORE=<build dir of an earlier build> also through that build's driver (the interface that
# started the adb program for every operation), in the same alternating rounds.
# Usage: bench/adb.sh [build-dir]   (default: build; the adb_bench target is built first).
# CPU is the user + system time of the side's processes and the children they waited for (the
# driver and its adb programs, or the direct adb programs), per operation; the adb server's and
# the simulator's are left out, the same for every side. A driver that reports its operations' own
# CPU (ADB_BENCH_CPU_FILE) is measured by that: the driver's start and exit are left out, as they
# are not the operations' (the gateway pays them once); the direct side's program start-ups are. PIN (a taskset list) pins every side.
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

BEFORE=${BEFORE:-}
[ -z "$BEFORE" ] || [[ $BEFORE == /* ]] || BEFORE="$ROOT/$BEFORE"
PIN=()
[ -n "${PIN_CPUS:-}" ] && PIN=(taskset -c "$PIN_CPUS")
cmake --build "$BUILD_DIR" --target adb_bench >/dev/null
DRIVER="$BUILD_DIR/bench/adb_bench"
[ -z "$BEFORE" ] || [ -x "$BEFORE/bench/adb_bench" ] || { echo "no $BEFORE/bench/adb_bench" >&2; exit 1; }

# Sets CPU_MS to the CPU milliseconds this shell's waited-for children have used so far. (Called
# in this shell: in a command substitution `times` would report the substitution's children.)
children_cpu_ms() {
    local line
    times >"$WORK/times"
    line=$(tail -n 1 "$WORK/times")
    CPU_MS=$(awk -v l="$line" 'BEGIN {
        split(l, t, " "); total = 0
        for (i = 1; i <= 2; i++) { split(t[i], p, "m"); sub("s", "", p[2]); total += p[1] * 60 + p[2] }
        printf "%.3f", total * 1000 }')
}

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
        get_prop) "${PIN[@]}" "$ADB" -P "$ADB_PORT" -s "$SERIAL" shell getprop ro.build.version.sdk >"$WORK/out" 2>&1 ;;
        get_devices) "${PIN[@]}" "$ADB" -P "$ADB_PORT" devices >"$WORK/out" 2>&1 ;;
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

# Runs side $2 ($3 runs) of operation $1: its times go to $WORK/$1.$2, its CPU per run to
# $WORK/$1.$2.cpu.
run_side() {
    local before after driver
    children_cpu_ms
    before=$CPU_MS
    case $2 in
        direct) direct_runs "$1" "$3" >>"$WORK/$1.$2" ;;
        *)
            driver=$DRIVER
            [ "$2" = before ] && driver="$BEFORE/bench/adb_bench"
            rm -f "$WORK/loop_cpu"
            ADB_BENCH_CPU_FILE="$WORK/loop_cpu" "${PIN[@]}" "$driver" "$ADB" "$SERIAL" "$1" "$3" \
                "$WORK/adb_bench.log" >>"$WORK/$1.$2"
            ;;
    esac
    children_cpu_ms
    after=$CPU_MS
    if [ "$2" != direct ] && [ -s "$WORK/loop_cpu" ]; then
        # A driver that measures its operations itself: its start and exit are not theirs.
        awk -v c="$(<"$WORK/loop_cpu")" -v n="$3" 'BEGIN {printf "%.3f\n", c / n}' >>"$WORK/$1.$2.cpu"
    else
        awk -v a="$before" -v b="$after" -v n="$3" 'BEGIN {printf "%.3f\n", (b - a) / n}' >>"$WORK/$1.$2.cpu"
    fi
}

per_round=$(((RUNS + ROUNDS - 1) / ROUNDS))
sides=(interface direct)
[ -n "$BEFORE" ] && sides=(interface before direct)
printf '%-12s %10s %8s' operation side median_ms
printf ' %8s %12s\n' cpu_ms "(${per_round} runs x ${ROUNDS} rounds, device $SERIAL)"
for operation in get_prop get_devices; do
    for side in "${sides[@]}"; do
        : >"$WORK/$operation.$side"
        : >"$WORK/$operation.$side.cpu"
        run_side "$operation" "$side" "$WARMUP"
        : >"$WORK/$operation.$side"
        : >"$WORK/$operation.$side.cpu"
    done
    for ((round = 0; round < ROUNDS; round++)); do
        for side in "${sides[@]}"; do run_side "$operation" "$side" "$per_round"; done
    done
    for side in "${sides[@]}"; do
        printf '%-12s %10s %8.2f %8.2f\n' "$operation" "$side" "$(median "$WORK/$operation.$side")" \
            "$(median "$WORK/$operation.$side.cpu")"
    done
    if [ -n "$BEFORE" ]; then
        awk -v a="$(median "$WORK/$operation.interface")" -v b="$(median "$WORK/$operation.before")" \
            -v c="$(median "$WORK/$operation.interface.cpu")" -v d="$(median "$WORK/$operation.before.cpu")" \
            -v o="$operation" 'BEGIN {printf "%-12s interface/before: latency %.3f, CPU %.3f\n", o, a / b, c / d}'
    fi
done
