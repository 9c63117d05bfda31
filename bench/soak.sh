#!/usr/bin/env bash
# Soak: the gateway for SOAK_MINUTES (default 30) with PHONES (50) simulated phones that are plugged,
# unplugged, started and stopped at random by WORKERS (8) clients, while GET /devices/ is asked at a
# paced LOAD_RATE (200/s). Samples the gateway's RSS, descriptors, threads and child processes every
# SAMPLE seconds (10) and reports their course, the errors seen and the latency.
# Usage: bench/soak.sh [build-dir]   (default: build). Needs the simulator's python3 and curl.
# Goals: RSS growth < 5% after the first 5 minutes, descriptors flat, no errors.
set -euo pipefail

BUILD_DIR=${1:-build}
COMMAND_DELAY=${COMMAND_DELAY:-0.05}
SOAK_MINUTES=${SOAK_MINUTES:-30}
PHONES=${PHONES:-50}
WORKERS=${WORKERS:-8}
LOAD_RATE=${LOAD_RATE:-200}
SAMPLE=${SAMPLE:-10}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $BUILD_DIR == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
cmake --build "$BUILD_DIR" --target telvane paced_load >/dev/null
source "$ROOT/bench/lab.sh"
lab_start

echo "machine: $(nproc) vCPU, $(uptime | sed 's/.*load/load/')"
python3 "$ROOT/bench/soak_driver.py" --gateway "$GW_PORT" --control "$CONTROL_PORT" --pid "$GATEWAY_PID" \
    --phones "$PHONES" --workers "$WORKERS" --minutes "$SOAK_MINUTES" --rate "$LOAD_RATE" \
    --sample "$SAMPLE" --paced-load "$BUILD_DIR/bench/paced_load" --work "$WORK" --log "$WORK/logs/Telvane.log"
echo "machine after: $(uptime | sed 's/.*load/load/')"
start=$EPOCHREALTIME
stop_process "$GATEWAY_PID" TERM 60
GATEWAY_PID=""
printf 'gateway stop (SIGTERM) after the soak: %.2f s\n' "$(echo "$EPOCHREALTIME - $start" | bc)"
