#!/usr/bin/env bash
# Device registry: how fast the gateway takes in plugged phones, how GET /devices/ answers meanwhile,
# and its memory with 100 phones.
# Usage: bench/registry.sh [build-dir]   (default: build). Needs wrk (make test-deps).
#
# The gateway runs from a copy of the build tree with the real adb linked in, against an adb server
# of its own on a free port (ANDROID_ADB_SERVER_PORT, HOME in the temp folder) and the device
# simulator, whose phones answer every command after COMMAND_DELAY seconds (default 0.05, about a
# phone on USB). The beacon and upgrade check go to a closed loopback port. Each phone starts with a
# stale settings file; a phone counts as initialised once GET /devices/ lists it with its facts and
# the settings file on the phone has been rewritten. Everything started here is stopped by PID, and
# the adb server with `adb kill-server`.
set -euo pipefail

BUILD_DIR=${1:-build}
COMMAND_DELAY=${COMMAND_DELAY:-0.05}
MANY=${MANY:-50}
TOTAL=${TOTAL:-100}
SINGLE_RUNS=${SINGLE_RUNS:-3}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-4}
# Requests per second of GET /devices/ during the measured work, paced (bench/paced_load); 0 = wrk's
# closed-loop flood over WRK_CONNECTIONS connections.
LOAD_RATE=${LOAD_RATE:-200}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $BUILD_DIR == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
cmake --build "$BUILD_DIR" --target telvane paced_load >/dev/null
source "$ROOT/bench/lab.sh"
# shellcheck disable=SC2086  # GATEWAY_ARGS are words for the gateway
lab_start ${GATEWAY_ARGS:-}

echo "machine: $(nproc) vCPU, $(uptime | sed 's/.*load/load/')"
python3 "$ROOT/bench/registry_driver.py" --gateway "$GW_PORT" --control "$CONTROL_PORT" --pid "$GATEWAY_PID" \
    --many "$MANY" --total "$TOTAL" --single-runs "$SINGLE_RUNS" --wrk-connections "$WRK_CONNECTIONS" \
    --rate "$LOAD_RATE" --paced-load "$BUILD_DIR/bench/paced_load" \
    --work "$WORK" --command-delay "$COMMAND_DELAY"
echo "machine after: $(uptime | sed 's/.*load/load/')"
