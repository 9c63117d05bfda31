# Shared set-up of the benchmarks that run the whole gateway against simulated phones; sourced by
# them after they set BUILD_DIR, COMMAND_DELAY and ROOT. It lays out a copy of the build tree with the
# real adb linked in and a stand-in for the VNC server app's APK, starts an adb server of its own on a
# free port (ANDROID_ADB_SERVER_PORT, HOME in the temp folder), the device simulator (no phones yet,
# control port in CONTROL_PORT) and the gateway (GW_PORT, GATEWAY_PID), with the beacon and upgrade
# check pointed at a closed loopback port. On exit everything started here is stopped by PID, and the
# adb server with `adb kill-server`; KEEP_WORK=1 keeps the temp folder ($WORK: logs, outputs).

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

lab_cleanup() {
    stop_process "$GATEWAY_PID" TERM 30
    stop_process "$SIM_PID" TERM 10
    [ -n "$ADB_PORT" ] && HOME="$WORK/home" "$ADB" -P "$ADB_PORT" kill-server >/dev/null 2>&1 || true
    if [ -n "${KEEP_WORK:-}" ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap lab_cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# lab_start [gateway options...]
lab_start() {
    GW="$WORK/gw"
    local apk_dir="$GW/Resources/ZentrieVncServer/app/build/outputs/apk/debug"
    mkdir -p "$GW/Resources/adb/Linux/1.0.41" "$apk_dir" "$WORK/home" "$WORK/logs"
    cp "$BUILD_DIR/telvane" "$GW/telvane"
    cp -r "$BUILD_DIR/Resources/frontend" "$GW/Resources/"
    cp "$BUILD_DIR/Resources/build_version.txt" "$BUILD_DIR/Resources/cacert.pem" "$GW/Resources/"
    cp -P "$BUILD_DIR/Resources/adb/Linux/1.0.41/adb" "$GW/Resources/adb/Linux/1.0.41/adb"
    # Not a zip: the simulated phone installs it as the VNC server app.
    echo "stand-in for the VNC server app" >"$apk_dir/app-debug.apk"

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
    "$GW/telvane" --port "$GW_PORT" --logdirectory "$WORK/logs" "$@" </dev/null >"$WORK/gateway.out" 2>&1 &
    GATEWAY_PID=$!
    for _ in $(seq 300); do
        curl -sf "http://127.0.0.1:$GW_PORT/checkhealth" >/dev/null 2>&1 && break
        alive "$GATEWAY_PID" || { echo "the gateway stopped; see its output:" >&2; cat "$WORK/gateway.out" >&2; exit 1; }
        sleep 0.1
    done
    # The gateway restarts the adb server as it starts; wait until the new one answers.
    for _ in $(seq 100); do "$ADB" -P "$ADB_PORT" devices >/dev/null 2>&1 && break; sleep 0.1; done
    sleep 1
}
