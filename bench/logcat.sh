#!/usr/bin/env bash
# The phone's log, live: VIEWERS (8) clients of GET /devices/<serial>/logcat of one simulated phone
# that writes RATE (5000) lines a second for DURATION (20) seconds; the latency from each line's
# time stamp (the phone's clock, this host's: the simulator runs here) to its arrival at each
# viewer, what the viewers missed, and the gateway's CPU over the run; beside them, `adb logcat`
# of the same phone through the same adb server, read in the same loop, as the floor.
# Usage: bench/logcat.sh [build-dir]   (default: build).
#
# The gateway runs from a copy of the build tree with the real adb linked in, against an adb server
# of its own on a free port and the device simulator (bench/lab.sh). Everything started here is
# stopped by PID, and the adb server with `adb kill-server`.
set -euo pipefail

BUILD_DIR=${1:-build}
COMMAND_DELAY=${COMMAND_DELAY:-0}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $BUILD_DIR == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
cmake --build "$BUILD_DIR" --target telvane >/dev/null
source "$ROOT/bench/lab.sh"
# shellcheck disable=SC2086  # GATEWAY_ARGS are words for the gateway
lab_start ${GATEWAY_ARGS:-}

echo "machine: $(nproc) vCPU, $(uptime | sed 's/.*load/load/')"
python3 "$ROOT/bench/logcat_driver.py" --gateway "$GW_PORT" --control "$CONTROL_PORT" --pid "$GATEWAY_PID" \
    --viewers "${VIEWERS:-8}" --rate "${RATE:-5000}" --duration "${DURATION:-20}" --adb "$ADB"
echo "machine after: $(uptime | sed 's/.*load/load/')"
