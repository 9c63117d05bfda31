#!/usr/bin/env bash
# The gateway with three simulated phones, in one command (`make demo`, after `make build`).
# Usage: scripts/demo.sh [build-dir] [gateway options...]   (default build dir: build)
# DEMO_PORT sets the gateway's port (default 32000); DEMO_OPEN=0 keeps the dashboard from opening
# in the desktop's browser.
#
# Everything lives in <build-dir>/demo/: a runnable copy of the gateway whose Resources hold the
# adb link and a stand-in VNC app APK (the simulator installs any file as that app), and the HOME
# of every process started here, so the logs (home/.Telvane/Logs) and adb's key files stay there.
# The adb server is the demo's own, on a free port (ANDROID_ADB_SERVER_PORT, which the gateway's
# adb runs inherit), so an adb server of the machine and its phones are left alone. The gateway
# restarts that server when it starts; the simulator registers its phones again after that.
# The usage beacon and the upgrade check go to a closed loopback port unless TELVANE_USAGE_URL and
# TELVANE_VERSION_URL say otherwise.
#
# The gateway and the simulator run in sessions of their own, so that Ctrl+C reaches this script
# only; it then stops them in order (the gateway first, which still drives the phones while it
# stops; then the simulator; then the adb server) and leaves nothing running.
set -euo pipefail

BUILD_DIR=${1:-build}
shift || true
GATEWAY_PORT=${DEMO_PORT:-32000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $BUILD_DIR == /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
ADB=$(readlink -f "$BUILD_DIR/Resources/adb/Linux/1.0.41/adb" || true)  # the adb the build links in
DEMO="$BUILD_DIR/demo"
GATEWAY="$DEMO/gateway"
GATEWAY_PID=""
SIM_PID=""
ADB_PORT=""

# Whether the process still runs (a child that ended but is not yet reaped does not).
alive() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }  # the state follows the program's name in parentheses
    [[ $stat != Z* ]]
}

# Signals the process and waits for it at most $3 seconds before killing it.
stop_process() {
    local pid=$1 signal=$2 limit=$3
    [ -n "$pid" ] || return 0
    kill -"$signal" "$pid" 2>/dev/null || true
    for ((i = 0; i < limit * 10; i++)); do
        alive "$pid" || break
        sleep 0.1 || true
    done
    if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    trap '' INT TERM  # the programs run from here on are not cut short by a second Ctrl+C
    [ -n "$GATEWAY_PID" ] && echo "Stopping the gateway..."
    stop_process "$GATEWAY_PID" INT 30
    stop_process "$SIM_PID" TERM 10
    if [ -n "$ADB_PORT" ]; then
        "$ADB" -P "$ADB_PORT" kill-server >/dev/null 2>&1 || true  # already gone when the gateway stopped it
        echo "Demo stopped; logs are in $DEMO/home/.Telvane/Logs/"
    fi
}
# A signal only raises a flag, which the script looks at between its steps: a handler that left the
# script could run again inside the clean-up (Ctrl+C pressed twice, or a signal sent both to the
# script and to its process group) and cut it short.
interrupted=""
trap cleanup EXIT
trap 'interrupted=1' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

if [ ! -x "$BUILD_DIR/telvane" ]; then
    echo "No gateway in $BUILD_DIR: build it first (make build)" >&2
    exit 1
fi

# A fresh copy of the gateway at every start; the home folder (logs, adb keys) is kept. The program
# is copied, not linked: it finds Resources beside its own resolved path.
rm -rf "$GATEWAY"
mkdir -p "$GATEWAY/Resources/adb/Linux/1.0.41" "$DEMO/home"
cp "$BUILD_DIR/telvane" "$GATEWAY/telvane"
cp -r "$BUILD_DIR/Resources/frontend" "$GATEWAY/Resources/"
cp "$BUILD_DIR/Resources/build_version.txt" "$BUILD_DIR/Resources/cacert.pem" "$GATEWAY/Resources/"
cp -P "$BUILD_DIR/Resources/adb/Linux/1.0.41/adb" "$GATEWAY/Resources/adb/Linux/1.0.41/adb"
APK_DIR="$GATEWAY/Resources/ZentrieVncServer/app/build/outputs/apk/debug"
mkdir -p "$APK_DIR"
# The device simulator installs any file as the VNC server app; a tiny APK of the app's package,
# built with Debian's aapt where it is there, also satisfies the doctor's check of the app.
FRAMEWORK_RES=/usr/share/android-framework-res/framework-res.apk
if command -v aapt >/dev/null 2>&1 && [ -r "$FRAMEWORK_RES" ]; then
    mkdir -p "$DEMO/apk"
    cat >"$DEMO/apk/AndroidManifest.xml" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android"
    package="com.zentrie.vncserverforandroid" android:versionCode="1" android:versionName="demo">
    <uses-sdk android:minSdkVersion="24" />
</manifest>
EOF
    aapt package -f -M "$DEMO/apk/AndroidManifest.xml" -I "$FRAMEWORK_RES" -F "$APK_DIR/app-debug.apk" >/dev/null
else
    echo "Stand-in for the VNC server app: the device simulator installs any file as that app." \
        >"$APK_DIR/app-debug.apk"
fi

ADB_PORT=$(free_port)
export HOME="$DEMO/home" ANDROID_ADB_SERVER_PORT="$ADB_PORT"
# Nothing calls out from the demo unless the usage or version address is given.
CALLS_OUT=()
[ -n "${TELVANE_USAGE_URL:-}" ] || CALLS_OUT+=(--usage_beacon false)
[ -n "${TELVANE_VERSION_URL:-}" ] || CALLS_OUT+=(--upgrade_check false)
"$ADB" start-server >/dev/null 2>&1

rm -f "$DEMO/simulator.json"
setsid python3 "$ROOT/tools/device-sim/device_sim.py" --devices 3 --adb-server-port "$ADB_PORT" --connect \
    --reconnect 0.5 --ready-file "$DEMO/simulator.json" >/dev/null 2>"$DEMO/simulator.log" </dev/null &
SIM_PID=$!
for _ in $(seq 100); do
    [ -z "$interrupted" ] || exit 0
    [ -s "$DEMO/simulator.json" ] && break
    sleep 0.1
done
if [ ! -s "$DEMO/simulator.json" ]; then
    echo "The device simulator did not start; see $DEMO/simulator.log" >&2
    exit 1
fi
CONTROL_PORT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["control_port"])' \
    "$DEMO/simulator.json")

setsid "$GATEWAY/telvane" --port "$GATEWAY_PORT" "${CALLS_OUT[@]}" "$@" </dev/null &
GATEWAY_PID=$!
for _ in $(seq 300); do
    [ -z "$interrupted" ] || exit 0
    curl -sf "http://127.0.0.1:$GATEWAY_PORT/checkhealth" >/dev/null 2>&1 && break
    alive "$GATEWAY_PID" || break
    sleep 0.1
done

# The dashboard is announced once it lists the three phones with their facts (the device listener
# adds them within a few seconds), and opened in the desktop's browser where there is one
# (DEMO_OPEN=0: never).
DASHBOARD="http://127.0.0.1:$GATEWAY_PORT/dashboard"
for _ in $(seq 150); do
    [ -z "$interrupted" ] || exit 0
    alive "$GATEWAY_PID" || break
    listed=$(curl -sf "http://127.0.0.1:$GATEWAY_PORT/devices/" 2>/dev/null |
        python3 -c 'import json,sys; print(sum(d.get("model") != "" for d in json.load(sys.stdin)))' 2>/dev/null) || true
    [ "${listed:-0}" -ge 3 ] && break
    sleep 0.2
done

if alive "$GATEWAY_PID"; then
    cat <<EOF

Telvane demo: the gateway on port $GATEWAY_PORT, three simulated phones on adb server port $ADB_PORT.
Open the dashboard: $DASHBOARD
    (Start a phone, then its Screen button shows the phone's screen: click on it to tap.)
Also try:
    curl http://127.0.0.1:$GATEWAY_PORT/devices/
    $ADB -P $ADB_PORT devices
    the API reference: http://127.0.0.1:$GATEWAY_PORT/docs/
    the simulator's control interface: curl http://127.0.0.1:$CONTROL_PORT/devices
Logs: $DEMO/home/.Telvane/Logs/   Ctrl+C stops everything.

EOF
    if [ "${DEMO_OPEN:-1}" != 0 ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } &&
        command -v xdg-open >/dev/null 2>&1; then
        xdg-open "$DASHBOARD" >/dev/null 2>&1 </dev/null || true
    fi
fi

# wait returns early when a signal arrives; the flag tells that from the gateway's own end.
status=0
wait "$GATEWAY_PID" || status=$?
[ -z "$interrupted" ] || exit 0
GATEWAY_PID=""  # reaped: its number may be reused
exit "$status"
