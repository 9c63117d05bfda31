#!/usr/bin/env bash
# The screen bridge: full-screen RFB updates per second and bytes per second through the gateway's
# WebSocket bridge (GET /screen/<serial>) against a direct TCP connection to the same forwarded VNC
# port, the gateway's CPU per viewer, and its memory with 4 viewers that stop reading.
# Usage: bench/screen.sh [build-dir]   (default: build)
#
# The gateway runs from a copy of the build tree (bench/lab.sh) against an adb server of its own and
# the device simulator; one simulated phone is started and its VNC app serves the screen
# (360 x 640, 32 bits a pixel: 900 KiB a full update). SECONDS_PER_RUN (10) per run, ROUNDS (3)
# rounds alternating direct and bridge, STALL_SECONDS (10) for the stalled viewers. Everything
# started here is stopped by PID, and the adb server with `adb kill-server`.
set -euo pipefail

BUILD_DIR=${1:-build}
COMMAND_DELAY=${COMMAND_DELAY:-0}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}
ROUNDS=${ROUNDS:-3}
STALL_SECONDS=${STALL_SECONDS:-10}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $BUILD_DIR == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
cmake --build "$BUILD_DIR" --target telvane >/dev/null
source "$ROOT/bench/lab.sh"
lab_start

control() { curl -sf -X "$1" "http://127.0.0.1:$CONTROL_PORT$2" ${3:+-H 'Content-Type: application/json' -d "$3"}; }
gateway() { curl -sf -X "$1" "http://127.0.0.1:$GW_PORT$2" ${3:+-H 'Content-Type: application/json' -d "$3"}; }
field() { python3 -c 'import json,sys; print(eval("json.load(sys.stdin)" + sys.argv[1]))' "$1"; }

serial=$(control POST /devices '{"count":1,"plug":true}' | field '["devices"][0]["serial"]')
for _ in $(seq 300); do
    gateway GET "/devices/$serial" >/dev/null 2>&1 && break
    sleep 0.1
done
sleep 2
vnc_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
gateway POST "/devices/$serial" "{\"vnc_port\": $vnc_port}" >/dev/null
gateway POST "/devices/$serial/start" '{}' >/dev/null
for _ in $(seq 600); do
    status=$(gateway GET "/devices/$serial" | field '["automation_status"]')
    [ "$status" = on ] && break
    [ "$status" = error ] && { echo "automation of $serial failed" >&2; exit 1; }
    sleep 0.1
done
[ "$status" = on ] || { echo "automation of $serial is $status" >&2; exit 1; }

echo "machine: $(nproc) vCPU, $(uptime | sed 's/.*load/load/')"
python3 "$ROOT/bench/screen_driver.py" --gateway "$GW_PORT" --gateway-pid "$GATEWAY_PID" --serial "$serial" \
    --vnc-port "$vnc_port" --seconds "$SECONDS_PER_RUN" --rounds "$ROUNDS" --stall-seconds "$STALL_SECONDS"
echo "machine after: $(uptime | sed 's/.*load/load/')"
