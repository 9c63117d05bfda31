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
source "$ROOT/bench/lab.sh"
lab_start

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
