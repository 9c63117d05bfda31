#!/usr/bin/env bash
# How much a phone under automation adds to Telvane.log in steady state: PHONES (4) simulated
# phones are started; once all are `on` and SETTLE (30) seconds have passed, the file's growth is
# measured over WINDOW (600) seconds and extrapolated to an hour per phone. The lines written in
# the window are counted by their text (numbers and serials blanked), most frequent first.
# Usage: bench/log_growth.sh [build-dir]   (default: build). Same lab as bench/automation.sh;
# GATEWAY_ARGS (e.g. --debug) are given to the gateway.
set -euo pipefail

BUILD_DIR=${1:-build}
COMMAND_DELAY=${COMMAND_DELAY:-0.05}
PHONES=${PHONES:-4}
SETTLE=${SETTLE:-30}
WINDOW=${WINDOW:-600}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $BUILD_DIR == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
cmake --build "$BUILD_DIR" --target telvane >/dev/null
source "$ROOT/bench/lab.sh"
# shellcheck disable=SC2086
lab_start ${GATEWAY_ARGS:-}

echo "machine: $(nproc) vCPU, $(uptime | sed 's/.*load/load/')"
python3 "$ROOT/bench/log_growth_driver.py" --gateway "$GW_PORT" --control "$CONTROL_PORT" \
    --phones "$PHONES" --settle "$SETTLE" --window "$WINDOW" --command-delay "$COMMAND_DELAY" \
    --log "$WORK/logs/Telvane.log"
