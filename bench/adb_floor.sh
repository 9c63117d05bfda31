#!/usr/bin/env bash
# The floor under the registry and automation benchmarks: how much longer MANY phones take than one
# when nothing but adb runs. Each phone gets COMMANDS adb commands one after another (`adb -s <serial>
# shell echo ...`, each answered after COMMAND_DELAY seconds by the simulated phone), first for one
# phone alone, then for MANY phones at once, with no gateway in between. The ratio of the two times
# is what the adb client program, the single adb server and this machine's cores allow; the gateway
# cannot overlap phones better than that.
# Usage: bench/adb_floor.sh   (env: MANY=20 COMMANDS=40 COMMAND_DELAY=0.05 ROUNDS=3)
set -euo pipefail

MANY=${MANY:-20}
COMMANDS=${COMMANDS:-40}
COMMAND_DELAY=${COMMAND_DELAY:-0.05}
ROUNDS=${ROUNDS:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ADB=/usr/lib/android-sdk/platform-tools/adb
WORK=$(mktemp -d)
SIM_PID=""
ADB_PORT=""

cleanup() {
    [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null || true
    [ -n "$ADB_PORT" ] && HOME="$WORK/home" "$ADB" -P "$ADB_PORT" kill-server >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

ADB_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/home"
export HOME="$WORK/home" ANDROID_ADB_SERVER_PORT="$ADB_PORT"
"$ADB" start-server >/dev/null 2>&1
python3 "$ROOT/tools/device-sim/device_sim.py" --devices "$MANY" --adb-server-port "$ADB_PORT" --connect \
    --knob "command_delay=$COMMAND_DELAY" >/dev/null 2>"$WORK/sim.log" </dev/null &
SIM_PID=$!
for _ in $(seq 100); do
    [ "$("$ADB" devices | grep -c 'device$')" -ge "$MANY" ] && break
    sleep 0.2
done
mapfile -t serials < <("$ADB" devices | awk 'NR > 1 && $2 == "device" { print $1 }')
[ "${#serials[@]}" -ge "$MANY" ] || { echo "only ${#serials[@]} of $MANY phones registered" >&2; exit 1; }

phone() {
    local k answer out="$WORK/out.$1"
    for ((k = 0; k < COMMANDS; k++)); do
        # Written to a file and read back with a builtin: a command substitution would fork bash.
        "$ADB" -s "$1" shell echo "$k" >"$out"
        read -r answer <"$out"
        [ "$answer" = "$k" ] || { echo "bad answer from $1" >&2; return 1; }
    done
}

echo "machine: $(nproc) vCPU, $(uptime | sed 's/.*load/load/')"
for ((round = 1; round <= ROUNDS; round++)); do
    start=$EPOCHREALTIME
    phone "${serials[0]}"
    one=$(echo "$EPOCHREALTIME - $start" | bc)
    pids=()
    start=$EPOCHREALTIME
    for serial in "${serials[@]:0:$MANY}"; do
        phone "$serial" &
        pids+=($!)
    done
    wait "${pids[@]}"
    many=$(echo "$EPOCHREALTIME - $start" | bc)
    printf 'round %d: 1 phone x %d commands %.2f s; %d phones at once %.2f s; ratio %.2f\n' \
        "$round" "$COMMANDS" "$one" "$MANY" "$many" "$(echo "$many / $one" | bc -l)"
done
echo "machine after: $(uptime | sed 's/.*load/load/')"
