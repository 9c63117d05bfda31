#!/usr/bin/env bash
# The event stream: SUBSCRIBERS (64) clients of GET /events while PHONES (50) simulated phones plug
# in and start; the latency from each event's publication to its arrival at each subscriber, and the
# gateway's CPU for the fan-out (the same run with one subscriber for comparison).
# Usage: bench/events.sh [build-dir]   (default: build).
#
# The gateway runs from a copy of the build tree with the real adb linked in, against an adb server
# of its own on a free port and the device simulator, whose phones answer every command after
# COMMAND_DELAY seconds (default 0.05, about a phone on USB); see bench/lab.sh. Everything started
# here is stopped by PID, and the adb server with `adb kill-server`.
set -euo pipefail

BUILD_DIR=${1:-build}
COMMAND_DELAY=${COMMAND_DELAY:-0.05}
PHONES=${PHONES:-50}
SUBSCRIBERS=${SUBSCRIBERS:-64}
# READERS (8): the processes that read the subscribers' streams.
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $BUILD_DIR == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
cmake --build "$BUILD_DIR" --target telvane >/dev/null
source "$ROOT/bench/lab.sh"
# shellcheck disable=SC2086  # GATEWAY_ARGS are words for the gateway
lab_start ${GATEWAY_ARGS:-}

echo "machine: $(nproc) vCPU, $(uptime | sed 's/.*load/load/')"
python3 "$ROOT/bench/events_driver.py" --gateway "$GW_PORT" --control "$CONTROL_PORT" --pid "$GATEWAY_PID" \
    --phones "$PHONES" --subscribers "$SUBSCRIBERS" --command-delay "$COMMAND_DELAY" --readers "${READERS:-8}"
echo "machine after: $(uptime | sed 's/.*load/load/')"
