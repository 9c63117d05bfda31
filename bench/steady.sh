#!/usr/bin/env bash
# Plug latency (a phone plugged -> the gateway lists it) and the gateway's CPU in steady state
# with PHONES (30) phones under automation, over WINDOW (60) seconds.
# Usage: bench/steady.sh [build-dir]   (default: build). Same lab as bench/automation.sh.
set -euo pipefail

BUILD_DIR=${1:-build}
COMMAND_DELAY=${COMMAND_DELAY:-0.05}
PHONES=${PHONES:-30}
WINDOW=${WINDOW:-60}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $BUILD_DIR == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
cmake --build "$BUILD_DIR" --target telvane >/dev/null
source "$ROOT/bench/lab.sh"
lab_start

echo "machine: $(nproc) vCPU, $(uptime | sed 's/.*load/load/')"
python3 "$ROOT/bench/steady_driver.py" --gateway "$GW_PORT" --control "$CONTROL_PORT" --pid "$GATEWAY_PID" \
    --phones "$PHONES" --window "$WINDOW" --command-delay "$COMMAND_DELAY"
echo "machine after: $(uptime | sed 's/.*load/load/')"
