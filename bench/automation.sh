#!/usr/bin/env bash
# Automation: how long starts take on 1 phone and on many at once, and how GET /devices/ answers
# meanwhile.
# Usage: bench/automation.sh [build-dir]   (default: build). Needs wrk (make test-deps).
#
# The gateway runs from a copy of the build tree with the real adb linked in and a stand-in for the
# VNC server app's APK, against an adb server of its own on a free port (ANDROID_ADB_SERVER_PORT,
# HOME in the temp folder) and the device simulator, whose phones answer every command after
# COMMAND_DELAY seconds (default 0.05, about a phone on USB). The beacon and upgrade check go to a
# closed loopback port. Everything started here is stopped by PID, and the adb server with
# `adb kill-server`.
set -euo pipefail

BUILD_DIR=${1:-build}
COMMAND_DELAY=${COMMAND_DELAY:-0.05}
MANY=${MANY:-20}
SINGLE_RUNS=${SINGLE_RUNS:-3}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-4}
# Requests per second of GET /devices/ during the measured work, paced (bench/paced_load); 0 = wrk's
# closed-loop flood over WRK_CONNECTIONS connections.
LOAD_RATE=${LOAD_RATE:-200}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $BUILD_DIR == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
cmake --build "$BUILD_DIR" --target telvane paced_load >/dev/null
ADB=$(readlink -f "$BUILD_DIR/Resources/adb/Linux/1.0.41/adb")
WORK=$(mktemp -d)
GATEWAY_PID=""
SIM_PID=""
ADB_PORT=""

alive() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [[ $stat != Z* ]]
}

stop_process() {
    local pid=$1 signal=$2 limit=$3
    [ -n "$pid" ] || return 0
    kill -"$signal" "$pid" 2>/dev/null || true
    for ((i = 0; i < limit * 10; i++)); do
        alive "$pid" || break
        sleep 0.1
    done
    if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    stop_process "$GATEWAY_PID" TERM 30
    stop_process "$SIM_PID" TERM 10
    [ -n "$ADB_PORT" ] && HOME="$WORK/home" "$ADB" -P "$ADB_PORT" kill-server >/dev/null 2>&1 || true
    if [ -n "${KEEP_WORK:-}" ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

GW="$WORK/gw"
APK_DIR="$GW/Resources/ZentrieVncServer/app/build/outputs/apk/debug"
mkdir -p "$GW/Resources/adb/Linux/1.0.41" "$APK_DIR" "$WORK/home" "$WORK/logs"
cp "$BUILD_DIR/telvane" "$GW/telvane"
cp -r "$BUILD_DIR/Resources/frontend" "$GW/Resources/"
cp "$BUILD_DIR/Resources/build_version.txt" "$BUILD_DIR/Resources/cacert.pem" "$GW/Resources/"
cp -P "$BUILD_DIR/Resources/adb/Linux/1.0.41/adb" "$GW/Resources/adb/Linux/1.0.41/adb"
# Not a zip: the simulated phone installs it as the VNC server app.
echo "stand-in for the VNC server app" >"$APK_DIR/app-debug.apk"

ADB_PORT=$(free_port)
export HOME="$WORK/home" ANDROID_ADB_SERVER_PORT="$ADB_PORT"
export TELVANE_USAGE_URL=http://127.0.0.1:9/usage TELVANE_VERSION_URL=https://127.0.0.1:9/v
"$ADB" start-server >/dev/null 2>&1

python3 "$ROOT/tools/device-sim/device_sim.py" --devices 0 --adb-server-port "$ADB_PORT" --connect \
    --reconnect 0.5 --knob "command_delay=$COMMAND_DELAY" --ready-file "$WORK/sim.json" \
    >/dev/null 2>"$WORK/sim.log" </dev/null &
SIM_PID=$!
for _ in $(seq 100); do [ -s "$WORK/sim.json" ] && break; sleep 0.1; done
CONTROL_PORT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["control_port"])' "$WORK/sim.json")

GW_PORT=$(free_port)
"$GW/telvane" --port "$GW_PORT" --logdirectory "$WORK/logs" </dev/null >"$WORK/gateway.out" 2>&1 &
GATEWAY_PID=$!
for _ in $(seq 300); do
    curl -sf "http://127.0.0.1:$GW_PORT/checkhealth" >/dev/null 2>&1 && break
    alive "$GATEWAY_PID" || { echo "the gateway stopped; see its output:" >&2; cat "$WORK/gateway.out" >&2; exit 1; }
    sleep 0.1
done
# The gateway restarts the adb server as it starts; wait until the new one answers.
for _ in $(seq 100); do "$ADB" -P "$ADB_PORT" devices >/dev/null 2>&1 && break; sleep 0.1; done
sleep 1

echo "machine: $(nproc) vCPU, $(uptime | sed 's/.*load/load/')"
python3 "$ROOT/bench/automation_driver.py" --gateway "$GW_PORT" --control "$CONTROL_PORT" \
    --many "$MANY" --single-runs "$SINGLE_RUNS" --wrk-connections "$WRK_CONNECTIONS" \
    --rate "$LOAD_RATE" --paced-load "$BUILD_DIR/bench/paced_load" \
    --work "$WORK" --command-delay "$COMMAND_DELAY"
echo "machine after: $(uptime | sed 's/.*load/load/')"

# The gateway's stop with every phone on: each device's stop sequence runs within the stop bound.
before=$(grep -c "Device daemon shut down for device" "$WORK/logs/Telvane.log" || true)
start=$EPOCHREALTIME
stop_process "$GATEWAY_PID" TERM 60
GATEWAY_PID=""
stopped=$(($(grep -c "Device daemon shut down for device" "$WORK/logs/Telvane.log" || true) - before))
timed_out=$(grep -c "Timed out after 10 seconds" "$WORK/logs/Telvane.log" || true)
printf 'gateway stop (SIGTERM) with %s phones on: exited after %.2f s; stop sequences completed: %s of %s; stop bound exceeded: %s\n' \
    "$MANY" "$(echo "$EPOCHREALTIME - $start" | bc)" "$stopped" "$MANY" "$timed_out"
