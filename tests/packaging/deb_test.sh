#!/usr/bin/env bash
# Builds the .deb from a built build folder (cpack), checks what it holds, unpacks it into a fresh
# root folder and runs the program from there through its /usr/bin link: it must find its
# Resources beside its real path, answer on a free loopback port, and stop with status 0 on SIGTERM.
# Usage: deb_test.sh <build-dir>
set -euo pipefail

BUILD_DIR=$(cd "$1" && pwd)
WORK=$(mktemp -d)
GATEWAY_PID=""
ADB_PORT=""
ADB=/usr/lib/android-sdk/platform-tools/adb

cleanup() {
    if [ -n "$GATEWAY_PID" ] && kill -0 "$GATEWAY_PID" 2>/dev/null; then
        kill -KILL "$GATEWAY_PID" 2>/dev/null || true
        wait "$GATEWAY_PID" 2>/dev/null || true
    fi
    # The gateway ends its adb server when it stops; this covers a gateway that did not stop.
    if [ -n "$ADB_PORT" ]; then HOME="$WORK/home" "$ADB" -P "$ADB_PORT" kill-server >/dev/null 2>&1 || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Whether the process still runs (a child that ended but is not yet reaped does not).
alive() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }  # the state follows the program's name in parentheses
    [[ $stat != Z* ]]
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Prints the status and the body of a GET, or nothing when no answer came.
http_get() {
    python3 - "$1" <<'PY' 2>/dev/null || true
import sys, urllib.error, urllib.request
try:
    with urllib.request.urlopen(sys.argv[1], timeout=5) as answer:
        print(answer.status, answer.read().decode())
except urllib.error.HTTPError as error:
    print(error.code, error.read().decode())
PY
}

# --- The package -----------------------------------------------------------------------------
(cd "$BUILD_DIR" && cpack -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1) || {
    cat "$WORK/cpack.log" >&2
    exit 1
}
DEB=$(echo "$WORK"/out/telvane_*.deb)
[ -f "$DEB" ] || { echo "FAIL: cpack made no telvane_*.deb" >&2; exit 1; }

[ "$(dpkg-deb --field "$DEB" Package)" = telvane ] || fail "package name is not telvane"
depends=$(dpkg-deb --field "$DEB" Depends)
for needed in adb adduser libc6 libstdc++6 libssl3 libboost-url1.81.0; do
    [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done
[ "$(dpkg-deb --field "$DEB" Recommends)" = "avahi-daemon, aapt" ] || fail "Recommends is not avahi-daemon, aapt"

# Each entry as its mode, owner and path (and the target of a link), without size and date.
contents=$(dpkg-deb --contents "$DEB" | awk '{ printf "%s %s", $1, $2; for (i = 6; i <= NF; i++) printf " %s", $i; print "" }')
expected=(
    '-rwxr-xr-x root/root ./usr/lib/telvane/telvane'
    'lrwxrwxrwx root/root ./usr/bin/telvane -> ../lib/telvane/telvane'
    'lrwxrwxrwx root/root ./usr/lib/telvane/Resources/adb/Linux/1.0.41/adb -> /usr/lib/android-sdk/platform-tools/adb'
    '-rw-r--r-- root/root ./usr/lib/telvane/Resources/build_version.txt'
    '-rw-r--r-- root/root ./usr/lib/telvane/Resources/cacert.pem'
    '-rw-r--r-- root/root ./usr/lib/telvane/Resources/frontend/templates/index.html'
    '-rw-r--r-- root/root ./usr/lib/systemd/system/telvane.service'
)
for entry in "${expected[@]}"; do
    grep -qxF -- "$entry" <<<"$contents" || fail "the package lacks '$entry'"
done
if grep -v ' root/root ' <<<"$contents" | grep -q .; then fail "files not owned by root"; fi
if grep -q 'ZentrieVncServer' <<<"$contents"; then fail "the package holds the VNC server app"; fi

mkdir "$WORK/control"
dpkg-deb -e "$DEB" "$WORK/control"
for script in postinst prerm postrm; do
    [ -x "$WORK/control/$script" ] || fail "maintainer script $script missing or not executable"
    sh -n "$WORK/control/$script" || fail "maintainer script $script does not parse"
done

# --- The unpacked program --------------------------------------------------------------------
ROOT="$WORK/root"
dpkg-deb -x "$DEB" "$ROOT"
unit="$ROOT/usr/lib/systemd/system/telvane.service"
grep -qx 'ExecStart=/usr/lib/telvane/telvane --logdirectory %L/telvane' "$unit" ||
    fail "the unit does not start /usr/lib/telvane/telvane: $(grep ExecStart "$unit")"
if grep -qE '@[A-Z_]+@' "$unit"; then fail "the unit holds an unfilled placeholder"; fi
# systemd's own check of the unit (unknown keys, bad values), with the program at its unpacked
# path; it warns without failing, so any output counts.
if command -v systemd-analyze >/dev/null; then
    mkdir "$WORK/unit"
    sed "s|^ExecStart=/usr/|ExecStart=$ROOT/usr/|" "$unit" >"$WORK/unit/telvane.service"
    if ! verdict=$(systemd-analyze verify "$WORK/unit/telvane.service" 2>&1) || [ -n "$verdict" ]; then
        fail "systemd-analyze verify: $verdict"
    fi
fi

PORT=$(free_port)
ADB_PORT=$(free_port)
CLOSED="http://127.0.0.1:$(free_port)"  # the beacon and the upgrade check go nowhere
mkdir "$WORK/home"
env -i PATH=/usr/bin:/bin HOME="$WORK/home" ANDROID_ADB_SERVER_PORT="$ADB_PORT" \
    TELVANE_USAGE_URL="$CLOSED/usage" TELVANE_VERSION_URL="$CLOSED/downloads/Lumvik/Telvane.txt" \
    "$ROOT/usr/bin/telvane" --port "$PORT" --logdirectory "$WORK/logs" 2>"$WORK/console.txt" &
GATEWAY_PID=$!

health=""
for _ in $(seq 100); do
    alive "$GATEWAY_PID" || break
    health=$(http_get "http://127.0.0.1:$PORT/checkhealth")
    [ -n "$health" ] && break
    sleep 0.1
done
if [ "$health" = '200 {"success":true}' ]; then
    read -r expected_version _ <"$ROOT/usr/lib/telvane/Resources/build_version.txt"
    version=$(http_get "http://127.0.0.1:$PORT/version")
    [[ $version == "200 {\"version\":\"$expected_version (Build: "* ]] ||
        fail "/version does not show the packaged build_version.txt: $version"
    [[ $(http_get "http://127.0.0.1:$PORT/dashboard") == "200 "* ]] || fail "no dashboard from the packaged frontend"
    kill -TERM "$GATEWAY_PID"
    for _ in $(seq 300); do
        alive "$GATEWAY_PID" || break
        sleep 0.1
    done
    if alive "$GATEWAY_PID"; then
        fail "the gateway did not stop within 30 s of SIGTERM"
    else
        status=0
        wait "$GATEWAY_PID" || status=$?
        GATEWAY_PID=""
        [ "$status" -eq 0 ] || fail "the gateway exited with status $status after SIGTERM"
    fi
    grep -q "Starting to serve at address '127.0.0.1' and port '$PORT'" "$WORK/logs/Telvane.log" ||
        fail "no serve line in $WORK/logs/Telvane.log"
else
    fail "GET /checkhealth answered '$health'"
    cat "$WORK/console.txt" >&2
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package $(basename "$DEB") checked"
